#pragma once
#include <cstdint>
#include <cstring>

// Fields of the record as stored bytes: little-endian, alignment 1, read and
// written byte-wise, so a field at any offset of a packed record is safe to
// use and the image is the same on every host.
namespace norv {

struct le_u32 {
  unsigned char b[4];

  uint32_t get() const {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  void set(uint32_t v) {
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
  }
};

// IEEE 754 single precision, least significant byte first.
struct le_f32 {
  unsigned char b[4];

  float get() const {
    const uint32_t u = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                       (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
  }
  void set(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    b[0] = static_cast<unsigned char>(u);
    b[1] = static_cast<unsigned char>(u >> 8);
    b[2] = static_cast<unsigned char>(u >> 16);
    b[3] = static_cast<unsigned char>(u >> 24);
  }
  // Copies four bytes as they stand (an answer's value travels unchanged).
  void set_bytes(const unsigned char* p) { std::memcpy(b, p, 4); }
};

static_assert(sizeof(le_u32) == 4 && alignof(le_u32) == 1, "le_u32 must be 4 unaligned bytes");
static_assert(sizeof(le_f32) == 4 && alignof(le_f32) == 1, "le_f32 must be 4 unaligned bytes");

}  // namespace norv
