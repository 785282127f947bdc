#pragma once
// A bounded cursor over the data of one answer. Every decoder reads through
// it, so no decoder can read a byte at or beyond the answer's length,
// whatever the counts inside the answer say.
#include <cstdint>

#include "record/le_field.h"

namespace norv {

// Four equal bytes that are not zero: the unit's mark for a value it could
// not measure.
inline bool is_invalid_marker(const unsigned char* p) {
  return p[0] != 0 && p[0] == p[1] && p[1] == p[2] && p[2] == p[3];
}

class AnswerReader {
 public:
  // data: the first byte handed to the decoder; len: the bytes from there to
  // the end of the answer. A negative len allows no read at all.
  AnswerReader(const unsigned char* data, int len) : data_(data), len_(len) {}

  // Bytes consumed so far, runs that were only stepped over included; it may
  // pass len after a step.
  long long pos() const { return pos_; }
  int len() const { return len_; }

  // True when the next n bytes all lie before len.
  bool fits(long long n) const { return len_ >= 0 && n >= 0 && pos_ + n <= len_; }

  // One byte (a count, a status or alarm byte).
  bool u8(uint8_t& out) {
    if (!fits(1)) return false;
    out = data_[pos_++];
    return true;
  }

  // The next four bytes, or nullptr when they do not all fit.
  const unsigned char* take4() {
    if (!fits(4)) return nullptr;
    const unsigned char* p = data_ + pos_;
    pos_ += 4;
    return p;
  }

  // Copies a value's four bytes as received.
  bool copy(le_f32& dst) {
    const unsigned char* p = take4();
    if (!p) return false;
    dst.set_bytes(p);
    return true;
  }

  // Copies a value, or stores the substitute when it carries the invalid
  // marker.
  bool value(le_f32& dst, float substitute) {
    const unsigned char* p = take4();
    if (!p) return false;
    if (is_invalid_marker(p))
      dst.set(substitute);
    else
      dst.set_bytes(p);
    return true;
  }

  // Copies n single bytes one after the other; stops at the first byte that
  // lies beyond len (the bytes before it are copied) and then gives false.
  bool bytes(uint8_t* out, int n) {
    for (int i = 0; i < n; ++i)
      if (!u8(out[i])) return false;
    return true;
  }

  // Steps over n bytes without reading them.
  void skip(long long n) { pos_ += n; }

  // A decoder's result: the bytes consumed, or -1 when that is more than len.
  int result() const { return (len_ >= 0 && pos_ <= len_) ? static_cast<int>(pos_) : -1; }

 private:
  const unsigned char* data_;
  int len_;
  long long pos_ = 0;
};

}  // namespace norv
