#pragma once
// The driver's diagnostic log (--log): the file behind standard output,
// which the driver writes to directly. Like the events file it follows
// rotation by others: reopen() (on SIGHUP) and follow() (when the path no
// longer names the open file; looked at at most once a second) put a new
// file at the path behind standard output.
#include <string>

#include "tools/runner/output_file.h"

namespace runner {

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
  FileId id_;
  Every check_{std::chrono::milliseconds(1000)};
};

}  // namespace runner
