#pragma once
// An answer together with what a decoder must make of it. Each byte or value
// appended says where in the record it lands (if anywhere) and with which
// bytes, and where its source ends in the answer; so a test can say exactly
// which record image a decoder handed only the first L bytes must leave.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "record/norv_538_data.h"
#include "tests/support/answer_builder.h"

namespace norvtest {

using Image = std::vector<unsigned char>;

// The record's bytes, and the record set from bytes.
inline Image image_of(const norv_538_Data_t& rec) {
  Image img(sizeof rec);
  std::memcpy(img.data(), static_cast<const void*>(&rec), sizeof rec);
  return img;
}
inline void set_image(norv_538_Data_t& rec, const Image& img) {
  std::memcpy(static_cast<void*>(&rec), img.data(), sizeof rec);
}

// Four bytes of a float as the record stores it.
inline std::array<unsigned char, 4> f32_arr(float f) {
  const std::vector<unsigned char> b = f32_bytes(f);
  return {b[0], b[1], b[2], b[3]};
}
// The substitutes for values the unit marks invalid.
inline std::array<unsigned char, 4> zero_bytes() { return {0x00, 0x00, 0x00, 0x00}; }
inline std::array<unsigned char, 4> minus_tenth_bytes() { return {0xCD, 0xCC, 0xCC, 0xBD}; }

class AnswerMap {
 public:
  struct Store {
    int end;              // the store happens once the answer's first `end` bytes are read
    std::size_t rec_off;  // where in the record
    std::vector<unsigned char> val;
  };

  // A byte that is stored at rec_off as received.
  AnswerMap& byte_to(unsigned v, std::size_t rec_off) {
    bytes.u8(v);
    stores.push_back({bytes.size(), rec_off, {static_cast<unsigned char>(v)}});
    return *this;
  }
  // A run of bytes stored one by one from rec_off on.
  AnswerMap& bytes_to(const std::vector<unsigned>& vs, std::size_t rec_off) {
    for (std::size_t i = 0; i < vs.size(); ++i) byte_to(vs[i], rec_off + i);
    return *this;
  }
  // Bytes that are read or stepped over but not stored.
  AnswerMap& u8(unsigned v) {
    bytes.u8(v);
    return *this;
  }
  AnswerMap& fill(std::size_t n, unsigned v) {
    bytes.fill(n, v);
    return *this;
  }
  AnswerMap& f32(float f) {
    bytes.f32(f);
    return *this;
  }
  // A value copied into the record as received.
  AnswerMap& value_to(float f, std::size_t rec_off) {
    const auto a = f32_arr(f);
    return raw_to(a, rec_off, a);
  }
  // Four answer bytes; the record receives `stored` at rec_off.
  AnswerMap& raw_to(std::array<unsigned char, 4> raw, std::size_t rec_off,
                    std::array<unsigned char, 4> stored) {
    for (unsigned char b : raw) bytes.u8(b);
    stores.push_back({bytes.size(), rec_off, std::vector<unsigned char>(stored.begin(), stored.end())});
    return *this;
  }
  // Four equal bytes b (the invalid marker when b is not 0); the record
  // receives `stored`.
  AnswerMap& marker_to(unsigned b, std::size_t rec_off, std::array<unsigned char, 4> stored) {
    const unsigned char c = static_cast<unsigned char>(b);
    return raw_to({c, c, c, c}, rec_off, stored);
  }

  // The image a decoder must leave when it starts from `before` and may read
  // only the first L bytes (L at least size(): the whole answer).
  Image expect(const Image& before, int L) const {
    Image img = before;
    for (const Store& s : stores)
      if (s.end <= L) std::memcpy(img.data() + s.rec_off, s.val.data(), s.val.size());
    return img;
  }
  Image expect(const Image& before) const { return expect(before, size()); }

  int size() const { return bytes.size(); }

  Bytes bytes;
  std::vector<Store> stores;
};

// Record offsets of the sub-records and their entries.
constexpr std::size_t kAcDist = offsetof(norv_538_Data_t, acDist);
inline std::size_t ac_channel(int k) {
  return offsetof(norv_538_Data_t, acChannel) + static_cast<std::size_t>(k) * sizeof(norv_ac_channel_t);
}
inline std::size_t rc_module(int j) {
  return offsetof(norv_538_Data_t, rcChannel) + static_cast<std::size_t>(j) * sizeof(norv_rc_channel_t);
}
constexpr std::size_t kDcDist = offsetof(norv_538_Data_t, dcDist);
constexpr std::size_t kDcDist2 = offsetof(norv_538_Data_t, dcDist2);

}  // namespace norvtest
