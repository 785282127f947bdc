#pragma once
// The record cache: the last published image in a file of its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "site/storage/cache_form.h"

namespace site {

// Writes data to path through a temporary file in the same folder and a
// rename, so the file always holds either the old or the new image whole.
bool write_file_atomic(const std::string& path, const unsigned char* data, std::size_t n,
                       std::string& err);

// Whether path can serve as the cache: either missing (in a folder that
// takes files) or a readable, writable regular file that is a cache: a bare
// image of exactly image_bytes, or a file that begins with the cache header's
// magic (even a damaged one: it was this host's). Anything else is refused
// with err set, so the cache never replaces a file that is not a cache.
bool check_cache_path(const std::string& path, std::size_t image_bytes, std::string& err);

// Moves a cache file that cannot be used out of the way, to path + ".bad"
// (over an earlier one: at most one is kept), so the device starts a fresh
// cache while the bad file can still be looked at. False with err when it
// cannot be moved.
bool set_cache_aside(const std::string& path, std::string& err);

enum class CacheRead { Missing, Read, Failed };

// Reads a cached image. Missing when the file does not exist; Failed (err
// set) when it cannot be read. At most max_bytes + 1 bytes are read, so an
// oversized file is seen as too long without being loaded whole; size gets
// the file's real size and mtime its modification time (seconds since 1970).
CacheRead read_cache_file(const std::string& path, std::size_t max_bytes, std::string& bytes,
                          long long& size, long long& mtime, std::string& err);
CacheRead read_cache_file(const std::string& path, std::size_t max_bytes, std::string& bytes,
                          long long& size, std::string& err);

// Writes image in the checked form (see cache_form.h), atomically.
bool save_cache(const std::string& path, const unsigned char* image, std::size_t n,
                std::uint32_t data_id, const std::string& device_type, long long written,
                std::string& err);

enum class CacheLoad { Missing, Usable, Refused };

// Reads the cache at path (either form) and decides whether the device that
// expect describes may load it. Usable: c holds the image. Refused: why
// says in one line what is wrong (unreadable, damaged, another device's,
// too old). size gets the file's size; damaged (when given) whether the
// file itself is bad (cut short, garbage, a wrong checksum) rather than a
// good cache this device must not take (another device's, too old).
CacheLoad open_cache(const std::string& path, std::size_t image_bytes, const CacheExpect& expect,
                     CacheContents& c, long long& size, std::string& why,
                     bool* damaged = nullptr);

}  // namespace site
