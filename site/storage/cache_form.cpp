/*
 * Turns a record image into the checked cache form and back, and decides whether decoded contents
 * suit a device. encode_cache() fills the header field by field and puts the checksum in last;
 * decode_cache() tests magic, lengths, version and checksum before it hands anything out.
 * cache_fits() then compares type, data id and age, which say nothing about damage. It all works
 * on bytes in memory, with the file's time and the current time passed in.
 */
#include "site/storage/cache_form.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace site {

namespace {

// A clock that steps back a little (NTP after boot) must not make a fresh
// cache unusable; one written further ahead than this has no known age.
constexpr long long kFutureSlackSeconds = 60;

void put_u16(std::string& b, std::size_t off, unsigned v) {
  b[off] = static_cast<char>(v & 0xff);
  b[off + 1] = static_cast<char>((v >> 8) & 0xff);
}
// Written byte by byte, lowest first, so the file is the same whatever the host's byte order: 1712
// is 0x06B0 and becomes B0 06 00 00.
void put_u32(std::string& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// Shifted as unsigned, so a time before 1970 keeps its bit pattern and get_i64() gets the same
// negative number back.
void put_i64(std::string& b, std::size_t off, long long v) {
  const auto u = static_cast<unsigned long long>(v);
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>((u >> (8 * i)) & 0xff);
}
std::uint32_t get_u32(const std::string& b, std::size_t off) {
  std::uint32_t v = 0;
  // Starts at the highest byte and shifts it up. The cast to unsigned char matters where char is
  // signed: a byte such as B0 would otherwise spread ones over the upper bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
unsigned get_u16(const std::string& b, std::size_t off) {
  return static_cast<unsigned char>(b[off]) | (static_cast<unsigned char>(b[off + 1]) << 8);
}
long long get_i64(const std::string& b, std::size_t off) {
  unsigned long long u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(b[off + i]);
  return static_cast<long long>(u);
}

// Covers the header up to byte 59, just short of the field that holds the result, and then runs on
// over the image. A change in either one shows up in the same number.
std::uint32_t checksum(const std::string& header, const char* image, std::size_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(header.data()), 60);
  c = crc32(c, reinterpret_cast<const Bytef*>(image), static_cast<uInt>(n));
  return static_cast<std::uint32_t>(c);
}

}  // namespace

std::string encode_cache(const unsigned char* image, std::size_t n, std::uint32_t data_id,
                         const std::string& device_type, long long written) {
  // Zero filling settles the bytes no field writes, 20 to 23 and the rest of the type field, which
  // the checksum covers too.
  std::string out(kCacheHeaderBytes, '\0');
  std::memcpy(&out[0], kCacheMagic, sizeof kCacheMagic);
  put_u16(out, 8, kCacheVersion);
  put_u16(out, 10, kCacheHeaderBytes);
  put_u32(out, 12, static_cast<std::uint32_t>(n));
  put_u32(out, 16, data_id);
  put_i64(out, 24, written);
  const std::size_t type_len = std::min(device_type.size(), kCacheTypeBytes);
  if (type_len) std::memcpy(&out[32], device_type.data(), type_len);
  // Must follow the other header fields, since the checksum is taken over them.
  put_u32(out, 60, checksum(out, reinterpret_cast<const char*>(image), n));
  out.append(reinterpret_cast<const char*>(image), n);
  return out;
}

bool has_cache_magic(const std::string& bytes) {
  return bytes.size() >= sizeof kCacheMagic &&
         std::memcmp(bytes.data(), kCacheMagic, sizeof kCacheMagic) == 0;
}

bool decode_cache(const std::string& bytes, long long mtime, std::size_t image_bytes,
                  CacheContents& out, std::string& why) {
  if (!has_cache_magic(bytes)) {
    // A bare image carries nothing to check beyond its size.
    if (bytes.size() == image_bytes) {
      CacheContents c;
      c.form = CacheForm::Bare;
      c.image = bytes;
      // A bare image has no header, so the id comes from the record itself; an image under four
      // bytes has none to read and gets 0.
      c.data_id = image_bytes >= 4 ? get_u32(bytes, 0) : 0;
      c.written = mtime;
      out = c;
      return true;
    }
    why = "not a cache file (" + std::to_string(bytes.size()) + " bytes, no cache header)";
    return false;
  }
  // The fixed offsets below reach up to byte 63, so the whole header must be there before any
  // field is read.
  if (bytes.size() < kCacheHeaderBytes) {
    why = "cut short (" + std::to_string(bytes.size()) + " bytes, less than its header)";
    return false;
  }
  const unsigned version = get_u16(bytes, 8);
  if (version != kCacheVersion || get_u16(bytes, 10) != kCacheHeaderBytes) {
    why = "cache form " + std::to_string(version) + " is not known to this host (it reads form " +
          std::to_string(kCacheVersion) + ")";
    return false;
  }
  const std::uint32_t n = get_u32(bytes, 12);
  // Compared with the caller's size, not used as a length, so a damaged field cannot steer the
  // reads that follow.
  if (n != image_bytes) {
    why = "holds a " + std::to_string(n) + "-byte image, not " + std::to_string(image_bytes);
    return false;
  }
  const std::size_t want = kCacheHeaderBytes + image_bytes;
  // For a 1712-byte image the file must have exactly 1776 bytes; this also keeps the checksum from
  // running past the end.
  if (bytes.size() != want) {
    why = (bytes.size() < want ? "cut short (" : "too long (") + std::to_string(bytes.size()) +
          " bytes, expected " + std::to_string(want) + ")";
    return false;
  }
  if (checksum(bytes, bytes.data() + kCacheHeaderBytes, image_bytes) != get_u32(bytes, 60)) {
    why = "checksum does not match (the file is damaged)";
    return false;
  }
  // Built aside and copied at the end, so out is untouched whenever false is returned.
  CacheContents c;
  c.form = CacheForm::Checked;
  c.image = bytes.substr(kCacheHeaderBytes);
  c.data_id = get_u32(bytes, 16);
  const char* type = bytes.data() + 32;
  // A type that fills all 28 bytes has no NUL behind it, so the search is bounded by the field.
  c.device_type.assign(type, strnlen(type, kCacheTypeBytes));
  c.written = get_i64(bytes, 24);
  out = c;
  return true;
}

bool cache_fits(const CacheContents& c, const CacheExpect& e, std::string& why) {
  // The bare form carries no type, so there is nothing to compare.
  if (c.form == CacheForm::Checked && c.device_type != e.device_type) {
    why = "written for device type \"" + c.device_type + "\", not \"" + e.device_type + "\"";
    return false;
  }
  if (c.data_id != e.data_id) {
    why = "written for data id " + std::to_string(c.data_id) + ", not " +
          std::to_string(e.data_id);
    return false;
  }
  // The record itself names its device in its first four bytes.
  if (c.image.size() >= 4 && get_u32(c.image, 0) != e.data_id) {
    why = "its record carries data id " + std::to_string(get_u32(c.image, 0)) + ", not " +
          std::to_string(e.data_id);
    return false;
  }
  const long long age = e.now - c.written;
  // With now at 1000, a cache written at 1060 has age -60 and passes, while one written at 1061 is
  // refused.
  if (age < -kFutureSlackSeconds) {
    why = "written " + std::to_string(-age) + " s in the future (has the clock changed?)";
    return false;
  }
  // An age equal to the limit still passes: with 3600, an age of 3600 is taken and 3601 is not.
  if (e.max_age > 0 && age > e.max_age) {
    why = "too old (written " + std::to_string(age) + " s ago, limit " +
          std::to_string(e.max_age) + " s)";
    return false;
  }
  return true;
}

}  // namespace site
