#pragma once
// The checked form of the record cache: a 64-byte header and the image.
//
//   offset size  field
//        0    8  magic "NORVCACH"
//        8    2  form version (1), little-endian
//       10    2  header size (64)
//       12    4  image size (1712)
//       16    4  the device's data id
//       20    4  zero
//       24    8  time written, seconds since 1970 (UTC), signed
//       32   28  device type, NUL-padded
//       60    4  CRC-32 of bytes 0..59 and of the image
//       64    n  the image
//
// Images in the bare form (the 1712 bytes alone, as older hosts wrote them)
// are still read: their data id is the record's first four bytes and their
// age is the file's modification time; they have no checksum or type.
#include <cstddef>
#include <cstdint>
#include <string>

namespace site {

constexpr char kCacheMagic[8] = {'N', 'O', 'R', 'V', 'C', 'A', 'C', 'H'};
constexpr unsigned kCacheVersion = 1;
constexpr std::size_t kCacheHeaderBytes = 64;
constexpr std::size_t kCacheTypeBytes = 28;

enum class CacheForm { Checked, Bare };

struct CacheContents {
  CacheForm form = CacheForm::Checked;
  std::string image;
  std::uint32_t data_id = 0;
  std::string device_type;  // empty in the bare form
  long long written = 0;    // seconds since 1970
};

// The checked form of image; a device type longer than the field is cut.
std::string encode_cache(const unsigned char* image, std::size_t n, std::uint32_t data_id,
                         const std::string& device_type, long long written);

// Whether bytes begin like a file of the checked form.
bool has_cache_magic(const std::string& bytes);

// Reads either form from the bytes of a file whose modification time is
// mtime. image_bytes is the record's size. False with a one-line reason for
// anything damaged: cut short, too long, an unknown magic or form version,
// a checksum that does not match.
bool decode_cache(const std::string& bytes, long long mtime, std::size_t image_bytes,
                  CacheContents& out, std::string& why);

// What the running device expects of a cache it may load.
struct CacheExpect {
  std::uint32_t data_id = 0;
  std::string device_type;
  long long now = 0;
  long long max_age = 3600;  // seconds; 0: any age
};

// Whether decoded contents belong to this device and are young enough.
// False with a one-line reason otherwise.
bool cache_fits(const CacheContents& c, const CacheExpect& e, std::string& why);

}  // namespace site
