#include "site/line_trace.h"

#include "host/pmbus_protocol.h"
#include "host/trace_port.h"
#include "site/device_slot.h"
#include "site/local_outputs.h"
#include "site/storage/event_log.h"

namespace site {

int LineTrace::wrap(const std::vector<std::unique_ptr<DeviceSlot>>& devices, std::size_t first,
                    std::unique_ptr<Port>& port, std::string& err) {
  // The line is recorded where the devices' bytes cross it: the port the
  // line is given records into the trace. One trace holds one line, and is
  // opened once (a site file read again keeps recording into it).
  if (!trace_) {
    trace_ = trace::TraceRecorder::open(opt_.trace, static_cast<uint64_t>(opt_.trace_max_bytes), err);
    if (!trace_) return 1;
  }
  trace::LineSettings line;
  if (first < devices.size())
    if (const auto* t = dynamic_cast<const PMBusProtocol*>(devices[first]->dev.get())) {
      line.address = t->address;
      line.protocol_ver = t->protocol_ver;
    }
  port = std::make_unique<trace::TracePort>(std::move(port), trace_, line);
  return 0;
}

void LineTrace::check() {
  if (!trace_ || trace_failed_) return;
  const std::string err = trace_->error();
  if (err.empty()) return;
  trace_failed_ = true;
  out_.note(nullptr, err + " (the line is no longer recorded)");
  out_.site_event(site::events::error("trace", err));
}

}  // namespace site
