#pragma once
// Reads a fuzz input as a stream of small decisions: bytes, numbers and runs
// of bytes. Past the end every read gives zeros or an empty run, so a target
// never has to check the length itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norvfuzz {

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::size_t left() const { return size_ - pos_; }

  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    const unsigned lo = u8();
    return static_cast<uint16_t>(lo | (static_cast<unsigned>(u8()) << 8));
  }
  int32_t i32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return static_cast<int32_t>(v);
  }
  // Up to n bytes (fewer at the end of the input).
  std::vector<uint8_t> bytes(std::size_t n) {
    if (n > left()) n = left();
    std::vector<uint8_t> v(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return v;
  }
  // A run whose length is the next byte.
  std::vector<uint8_t> short_run() { return bytes(u8()); }
  // Everything that is left.
  std::vector<uint8_t> rest() { return bytes(left()); }
  std::string text(std::size_t n) {
    const std::vector<uint8_t> v = bytes(n);
    return std::string(v.begin(), v.end());
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Splits bytes into texts at every zero byte (the form argv takes).
inline std::vector<std::string> split_at_zero(const uint8_t* data, std::size_t size) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      out.emplace_back();
    else
      out.back().push_back(static_cast<char>(data[i]));
  }
  return out;
}

}  // namespace norvfuzz
