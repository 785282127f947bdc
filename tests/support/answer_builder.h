#pragma once
// Builds the byte strings of answers and records for tests: counts, floats
// (little-endian), invalid markers (four equal bytes).
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace norvtest {

class Bytes {
 public:
  Bytes() = default;
  Bytes(std::initializer_list<unsigned> init) {
    for (unsigned b : init) v.push_back(static_cast<unsigned char>(b));
  }

  Bytes& u8(unsigned b) {
    v.push_back(static_cast<unsigned char>(b));
    return *this;
  }
  Bytes& f32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(u >> (8 * i)));
    return *this;
  }
  // A 4-byte value the unit marks invalid: four equal bytes.
  Bytes& marker(unsigned b) { return fill(4, b); }
  Bytes& raw4(unsigned a, unsigned b, unsigned c, unsigned d) { return u8(a).u8(b).u8(c).u8(d); }
  Bytes& fill(std::size_t n, unsigned b) {
    v.insert(v.end(), n, static_cast<unsigned char>(b));
    return *this;
  }
  Bytes& append(const Bytes& o) {
    v.insert(v.end(), o.v.begin(), o.v.end());
    return *this;
  }

  const unsigned char* data() const { return v.data(); }
  int size() const { return static_cast<int>(v.size()); }

  std::vector<unsigned char> v;
};

// Four bytes of a float, little-endian.
inline std::vector<unsigned char> f32_bytes(float f) { return Bytes().f32(f).v; }

// Float from four little-endian bytes at p.
inline float f32_at(const unsigned char* p) {
  uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace norvtest
