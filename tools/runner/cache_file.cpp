/*
 * Stores a byte image in a file and reads it back, reporting failures as text in err. A write goes
 * to a temporary file that is synced and then renamed over the target; failures after the open
 * remove it. Reading is bounded by the caller's limit and leaves judging the length to the caller.
 */
#include "tools/runner/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace runner {

namespace {

// One write may take fewer bytes than asked, so the loop goes on from done.
bool write_all(int fd, const unsigned char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool write_file_atomic(const std::string& path, const unsigned char* data, std::size_t n,
                       std::string& err) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = "cannot write cache " + tmp + ": " + std::strerror(errno);
    return false;
  }
  // The data must reach the disk before the rename, or a power loss could leave path naming an
  // incomplete file.
  const bool ok = write_all(fd, data, n) && ::fsync(fd) == 0;
  // close may change errno, so the cause is kept for the message.
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    err = "cannot write cache " + tmp + ": " + std::strerror(saved);
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = "cannot replace cache " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

CacheRead read_cache_file(const std::string& path, std::size_t max_bytes, std::string& bytes,
                          long long& size, std::string& err) {
  bytes.clear();
  size = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return CacheRead::Missing;
    err = "cannot read cache " + path + ": " + std::strerror(errno);
    return CacheRead::Failed;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "cache " + path + " is not a regular file";
    ::close(fd);
    return CacheRead::Failed;
  }
  size = static_cast<long long>(st.st_size);
  // The extra byte reveals a file that is too long: with max_bytes 100 and a file of 5000 bytes,
  // got ends at 101.
  bytes.resize(max_bytes + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, &bytes[got], bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = "cannot read cache " + path + ": " + std::strerror(errno);
      ::close(fd);
      bytes.clear();
      return CacheRead::Failed;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  bytes.resize(got);
  return CacheRead::Read;
}

}  // namespace runner
