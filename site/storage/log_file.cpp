#include "site/storage/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace site {

bool LogFile::open(const std::string& path, int fd, std::string& err) {
  path_ = path;
  fd_ = fd;
  return reopen(err);
}

bool LogFile::reopen(std::string& err) {
  if (path_.empty()) return true;
  const int target = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (target < 0) {
    err = "cannot open log " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // What the driver has buffered goes to the old file.
  std::fflush(stdout);
  if (::dup2(target, fd_) < 0) {
    err = "cannot open log " + path_ + ": " + std::strerror(errno);
    ::close(target);
    return false;
  }
  ::close(target);
  id_ = norv::file_id_of_fd(fd_);
  return true;
}

bool LogFile::follow(std::string& err) {
  if (path_.empty() || !check_.due()) return true;
  if (norv::path_names(path_, id_)) return true;
  return reopen(err);
}

namespace {
// Turns stdio's standard output into a read-only stream on /dev/null, which
// printf turns down before it formats anything, while descriptor 1 stays
// /dev/null open for writing, as it was. (A stream that cannot be reopened
// is closed, and refuses output all the same.)
void refuse_stdio_output() {
  std::fflush(stdout);
  (void)std::freopen("/dev/null", "r", stdout);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_out < 0) return;
  if (null_out != STDOUT_FILENO) {
    ::dup2(null_out, STDOUT_FILENO);
    ::close(null_out);
  }
}
}  // namespace

bool redirect_driver_output(const std::string& log_path, bool verbose, LogFile& log,
                            int& status_fd, std::string& err) {
  std::fflush(stdout);
  status_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (status_fd < 0) {
    err = std::string("cannot keep standard output: ") + std::strerror(errno);
    return false;
  }
  if (!log_path.empty() && !verbose) {
    // The log puts itself behind standard output (and again after rotation).
    if (!log.open(log_path, STDOUT_FILENO, err)) return false;
  } else {
    const int target = verbose ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)
                               : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target < 0 || dup2(target, STDOUT_FILENO) < 0) {
      err = std::string("cannot redirect the driver's output: ") + std::strerror(errno);
      if (target >= 0) ::close(target);
      return false;
    }
    ::close(target);
  }
  const bool nowhere = log_path.empty() && !verbose;
  if (nowhere) {
    // Output that goes nowhere is not made: the streams refuse it, so the
    // drivers' diagnostic lines cost neither formatting nor a write each.
    std::cout.setstate(std::ios::badbit);
    refuse_stdio_output();
  } else {
    std::cout.clear();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
  }
  return true;
}

}  // namespace site
