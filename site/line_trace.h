#pragma once
// --trace FILE: the line of a site of one line recorded where the devices'
// bytes cross it. The trace is opened once (a site file read again keeps
// recording into it); a trace that cannot be written any more is told once.
#include <memory>
#include <string>
#include <vector>

#include "host/port.h"
#include "host/trace_recorder.h"
#include "site/config/options.h"

namespace site {

struct DeviceSlot;
class LocalOutputs;

class LineTrace {
 public:
  LineTrace(const site::HostOptions& o, LocalOutputs& out) : opt_(o), out_(out) {}
  // Whether the run records its line.
  bool on() const { return !opt_.trace.empty(); }
  // Wraps a line's port in the line trace; devices[first] is the line's
  // first device, whose address and protocol the trace records. Returns 0,
  // or 1 with err when the trace cannot be opened.
  int wrap(const std::vector<std::unique_ptr<DeviceSlot>>& devices, std::size_t first,
           std::unique_ptr<Port>& port, std::string& err);
  // Tells once that the trace cannot be written any more.
  void check();

 private:
  const site::HostOptions& opt_;
  LocalOutputs& out_;
  std::shared_ptr<trace::TraceRecorder> trace_;
  bool trace_failed_ = false;
};

}  // namespace site
