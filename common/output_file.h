#pragma once
// Helpers for output files that outside tools rotate: whether a path still
// names the file a program holds open, and renaming a file to FILE.1,
// FILE.2, ... to start afresh.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace norv {

// Identity of an open file (device and inode).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

FileId file_id_of_fd(int fd);
// Whether path names exactly the file id (false when path is missing).
bool path_names(const std::string& path, const FileId& id);

// Renames path.(keep-1) to path.keep, ..., path to path.1, so that the
// newest keep generations stay beside the new file. A missing generation is
// skipped. False with err when path itself cannot be renamed.
bool rotate_generations(const std::string& path, int keep, std::string& err);

// Lets a check run at most once per interval.
class Every {
 public:
  explicit Every(std::chrono::milliseconds interval) : interval_(interval) {}
  bool due() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + interval_;
    return true;
  }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace norv
