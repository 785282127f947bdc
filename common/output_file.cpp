/*
 * Tells by device and inode whether a path still leads to an open file, and shifts numbered older
 * files up by one to free the path.
 */
#include "common/output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace norv {

FileId file_id_of_fd(int fd) {
  FileId id;
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.known = true;
  }
  return id;
}

bool path_names(const std::string& path, const FileId& id) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // An id whose fstat failed matches no path.
  return id.known && st.st_dev == id.dev && st.st_ino == id.ino;
}

bool rotate_generations(const std::string& path, int keep, std::string& err) {
  if (keep < 1) keep = 1;
  // Works from the oldest down, so each name is vacated before it is needed: with keep 3, .2
  // replaces .3, then .1 becomes .2.
  for (int g = keep - 1; g >= 1; --g) {
    const std::string from = path + "." + std::to_string(g);
    const std::string to = path + "." + std::to_string(g + 1);
    if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      err = "cannot rename " + from + ": " + std::strerror(errno);
      return false;
    }
  }
  const std::string first = path + ".1";
  if (std::rename(path.c_str(), first.c_str()) != 0) {
    err = "cannot rotate " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace norv
