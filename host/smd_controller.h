#pragma once
#include <memory>

#include "host/host_sink.h"
#include "host/smd_api.h"

// The host's controller: what a device reaches of the host process beyond its
// own base classes. Here it carries the sink for the device reports.
class SMD_API SMDController {
 public:
  explicit SMDController(HostSink* sink = nullptr);
  virtual ~SMDController();

  HostSink* sink() const { return sink_; }
  void set_sink(HostSink* sink) { sink_ = sink; }

 private:
  HostSink* sink_;
};
