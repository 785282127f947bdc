/*
 * Keeps a device's record image on disk between runs. save_cache() encodes the image and replaces
 * the file in one rename; open_cache() goes the other way, reading a bounded number of bytes,
 * decoding them and then asking whether the contents suit the device. The byte layout and the
 * rules of fitness live in cache_form, while the system calls and their error texts are here.
 * check_cache_path() looks at a path without changing it, and set_cache_aside() renames a file
 * that cannot be used.
 */
#include "site/storage/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "site/storage/cache_form.h"

namespace site {

namespace {

// write() may take fewer bytes than asked, so the loop goes on from where it stopped. A signal
// before any byte was taken is no failure; a result of zero is, since trying again might never
// end.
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

// Whether the regular file at path starts with the cache header's magic.
bool begins_with_magic(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string head(sizeof kCacheMagic, '\0');
  const ssize_t r = ::read(fd, &head[0], head.size());
  ::close(fd);
  // A file shorter than the magic gives a short count and is refused before the bytes are
  // compared.
  return r == static_cast<ssize_t>(head.size()) && has_cache_magic(head);
}

}  // namespace

bool write_file_atomic(const std::string& path, const unsigned char* data, std::size_t n,
                       std::string& err) {
  // A fresh temporary name beside the target (mkstemp: created here, never
  // an existing file or a link someone planted), then a rename over it.
  std::string tmp = path + ".XXXXXX";
  // mkstemp() writes the chosen name over the X's in tmp, so from here on tmp is the real name for
  // rename() and unlink(). It must be in the target's folder because rename() does not cross file
  // systems.
  const int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) {
    err = "cannot write cache " + path + ": " + std::strerror(errno);
    return false;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // mkstemp() makes the file readable by its owner alone, hence the wider mode. fsync() comes
  // before the rename so that a power cut cannot leave the new name on data that never reached the
  // disk. The chain stops at the first failure, which leaves that step's errno.
  const bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, data, n) && ::fsync(fd) == 0;
  // close() and unlink() may change errno before the message is made.
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    err = "cannot write cache " + path + ": " + std::strerror(saved);
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = "cannot replace cache " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool check_cache_path(const std::string& path, std::size_t image_bytes, std::string& err) {
  struct stat st{};
  // stat() follows links, so it is the file a link leads to that is judged.
  if (::stat(path.c_str(), &st) == 0) {
    // Only a record image is ever replaced: anything else at that path (a
    // history database given by mistake, a device node, a folder) is kept.
    if (!S_ISREG(st.st_mode) ||
        (static_cast<std::size_t>(st.st_size) != image_bytes && !begins_with_magic(path))) {
      err = "cache " + path + " is neither a cache file nor a " + std::to_string(image_bytes) +
            "-byte record image";
      return false;
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
      err = "cannot use cache " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // Only a missing file may lead on to the folder check; a folder that cannot be searched, for
  // example, ends here.
  if (errno != ENOENT) {
    err = "cannot use cache " + path + ": " + std::strerror(errno);
    return false;
  }
  // A new cache: its folder must take files.
  const auto slash = path.rfind('/');
  // "a.bin" gives ".", "/a.bin" gives "/" and "/x/y/a.bin" gives "/x/y". Without the middle case a
  // file in the root would give an empty folder name.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Making a file in a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    err = "cannot create cache " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool set_cache_aside(const std::string& path, std::string& err) {
  const std::string aside = path + ".bad";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    err = "cannot move " + path + " aside: " + std::strerror(errno);
    return false;
  }
  return true;
}

CacheRead read_cache_file(const std::string& path, std::size_t max_bytes, std::string& bytes,
                          long long& size, std::string& err) {
  long long mtime = 0;
  return read_cache_file(path, max_bytes, bytes, size, mtime, err);
}

CacheRead read_cache_file(const std::string& path, std::size_t max_bytes, std::string& bytes,
                          long long& size, long long& mtime, std::string& err) {
  // The outputs are cleared first, so a missing file or a failure never leaves values of an
  // earlier read in them.
  bytes.clear();
  size = 0;
  mtime = 0;
  // O_NONBLOCK: a FIFO at the path must not hold the start-up up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return CacheRead::Missing;
    err = "cannot read cache " + path + ": " + std::strerror(errno);
    return CacheRead::Failed;
  }
  struct stat st{};
  // Asked of the open descriptor, not the path, so the file that was checked is the file that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "cache " + path + " is not a regular file";
    ::close(fd);
    return CacheRead::Failed;
  }
  size = static_cast<long long>(st.st_size);
  mtime = static_cast<long long>(st.st_mtime);
  // For a 1712-byte image open_cache() passes 64 + 1712 = 1776, so up to 1777 bytes are read: the
  // one extra byte is enough for decode_cache() to see that the length is wrong.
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
  // Cut to what was really read, because decode_cache() judges the file by the length of bytes.
  bytes.resize(got);
  return CacheRead::Read;
}

bool save_cache(const std::string& path, const unsigned char* image, std::size_t n,
                std::uint32_t data_id, const std::string& device_type, long long written,
                std::string& err) {
  const std::string bytes = encode_cache(image, n, data_id, device_type, written);
  return write_file_atomic(path, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size(), err);
}

CacheLoad open_cache(const std::string& path, std::size_t image_bytes, const CacheExpect& expect,
                     CacheContents& c, long long& size, std::string& why, bool* damaged) {
  if (damaged) *damaged = false;
  std::string bytes, err;
  long long mtime = 0;
  const CacheRead r =
      read_cache_file(path, kCacheHeaderBytes + image_bytes, bytes, size, mtime, err);
  if (r == CacheRead::Missing) return CacheLoad::Missing;
  if (r == CacheRead::Failed) {
    why = err;
    return CacheLoad::Refused;
  }
  // Decoding comes first: it fills c, which cache_fits() needs, and it alone decides whether the
  // file counts as damaged. A refusal by cache_fits() leaves damaged false, so the caller can tell
  // a bad file from an unsuitable one.
  if (!decode_cache(bytes, mtime, image_bytes, c, why)) {
    if (damaged) *damaged = true;
    why = "cache " + path + ": " + why;
    return CacheLoad::Refused;
  }
  if (!cache_fits(c, expect, why)) {
    why = "cache " + path + ": " + why;
    return CacheLoad::Refused;
  }
  return CacheLoad::Usable;
}

}  // namespace site
