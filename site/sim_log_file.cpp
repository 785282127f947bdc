/*
 * Appends simulator log entries to one file as JSON lines; write needs an open that succeeded
 * first.
 */
#include "site/sim_log_file.h"

#include <cerrno>
#include <cstring>

#include "common/json_out.h"

namespace site {

SimLogFile::~SimLogFile() {
  if (f_) std::fclose(f_);
}

bool SimLogFile::open(const std::string& path, std::string& err) {
  f_ = std::fopen(path.c_str(), "a");
  if (!f_) err = "cannot open the simulated lines' log " + path + ": " + std::strerror(errno);
  return f_ != nullptr;
}

void SimLogFile::write(const std::string& line_name, const norvsim::LogEntry& e) {
  const std::string j = norvsim::format_log_json(e);
  // Drops the entry's opening brace to put the name first: {"a":1} on line L1 becomes
  // {"line":"L1","a":1}.
  const std::string text =
      j.size() > 1 ? "{\"line\":" + norv::json_string(line_name) + "," + j.substr(1) : j;
  std::lock_guard<std::mutex> l(mu_);
  std::fputs(text.c_str(), f_);
  std::fputc('\n', f_);
  std::fflush(f_);
}

}  // namespace site
