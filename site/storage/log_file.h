#pragma once
// The driver's diagnostic log (--log): the file behind standard output,
// which the driver writes to directly. Like the events file it follows
// rotation by others: reopen() (on SIGHUP) and follow() (when the path no
// longer names the open file; looked at at most once a second) put a new
// file at the path behind standard output.
#include <string>

#include "common/output_file.h"

namespace site {

class LogFile {
 public:
  // Opens path for appending and puts it behind fd (standard output).
  bool open(const std::string& path, int fd, std::string& err);
  bool reopen(std::string& err);
  // Reopens when the file was moved or deleted; false with err on failure.
  bool follow(std::string& err);

 private:
  std::string path_;
  int fd_ = -1;
  norv::FileId id_;
  norv::Every check_{std::chrono::milliseconds(1000)};
};

// The drivers write their diagnostic lines to standard output. This keeps a
// copy of standard output for the host's own status (status_fd) and puts
// behind file descriptor 1: the log at log_path (opened into log), standard
// error when verbose, or /dev/null. Standard output is then line-buffered so
// diagnostic lines reach the log as they are written.
bool redirect_driver_output(const std::string& log_path, bool verbose, LogFile& log,
                            int& status_fd, std::string& err);

}  // namespace site
