#pragma once
// --sim-log FILE: what the simulated units of sim: lines saw and answered,
// one JSON line per entry with the line's name. Written from the
// simulators' threads.
#include <cstdio>
#include <mutex>
#include <string>

#include "sim/sim_log.h"

namespace site {

class SimLogFile {
 public:
  ~SimLogFile();
  bool open(const std::string& path, std::string& err);
  void write(const std::string& line_name, const norvsim::LogEntry& e);

 private:
  std::mutex mu_;
  std::FILE* f_ = nullptr;
};

}  // namespace site
