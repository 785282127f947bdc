#pragma once
// The record cache: the last published image in a file of its own.
#include <cstddef>
#include <string>

namespace runner {

// Writes data to path through a temporary file in the same folder and a
// rename, so the file always holds either the old or the new image whole.
bool write_file_atomic(const std::string& path, const unsigned char* data, std::size_t n,
                       std::string& err);

// Whether path can serve as the cache: either missing (in a folder that
// takes files) or a readable, writable regular file of exactly image_bytes.
// Anything else is refused with err set, so the cache never replaces a file
// that is not a record image.
bool check_cache_path(const std::string& path, std::size_t image_bytes, std::string& err);

enum class CacheRead { Missing, Read, Failed };

// Reads a cached image. Missing when the file does not exist; Failed (err
// set) when it cannot be read. At most max_bytes + 1 bytes are read, so an
// oversized file is seen as too long without being loaded whole; size gets
// the file's real size.
CacheRead read_cache_file(const std::string& path, std::size_t max_bytes, std::string& bytes,
                          long long& size, std::string& err);

}  // namespace runner
