#include "host/trace_port.h"

namespace trace {

TracePort::TracePort(std::unique_ptr<Port> inner, std::shared_ptr<TraceRecorder> recorder,
                     const LineSettings& settings)
    : inner_(std::move(inner)), rec_(std::move(recorder)), settings_(settings) {
  // A port handed over open (an in-memory pair end) is on the line already;
  // its speed is unknown (0) until it is opened with one.
  if (inner_->is_open()) {
    settings_.baud = 0;
    rec_->mark(Kind::Opened);
    rec_->settings(settings_);
    recorded_open_ = true;
  }
}

TracePort::~TracePort() { TracePort::close(); }

bool TracePort::open(int baud) {
  const bool ok = inner_->open(baud);
  error_ = inner_->error();
  const uint32_t speed = baud > 0 ? static_cast<uint32_t>(baud) : 0;
  if (ok && (!recorded_open_ || speed != settings_.baud)) {
    if (!recorded_open_) rec_->mark(Kind::Opened);
    recorded_open_ = true;
    settings_.baud = speed;
    settings_.parity = PARITY_NONE;
    rec_->settings(settings_);
  }
  return ok;
}

void TracePort::close() {
  if (inner_ && inner_->is_open()) inner_->close();
  if (recorded_open_) rec_->mark(Kind::Closed);
  recorded_open_ = false;
}

bool TracePort::write_all(const unsigned char* data, std::size_t n) {
  rec_->line(Kind::ToUnit, data, n);
  const bool ok = inner_->write_all(data, n);
  if (!ok) error_ = inner_->error();
  return ok;
}

ssize_t TracePort::read_some(unsigned char* buf, std::size_t n) {
  const ssize_t r = inner_->read_some(buf, n);
  if (r > 0) rec_->line(Kind::FromUnit, buf, static_cast<std::size_t>(r));
  if (r < 0) error_ = inner_->error();
  return r;
}

bool TracePort::set_parity(EnumParity parity) {
  const bool ok = inner_->set_parity(parity);
  if (ok && settings_.parity != static_cast<uint8_t>(parity)) {
    settings_.parity = static_cast<uint8_t>(parity);
    rec_->settings(settings_);
  }
  return ok;
}

void TracePort::discard_input() {
  // Reading until nothing is waiting drops what the port's own discard
  // would (the input that arrived and was not read), and records it.
  unsigned char buf[512];
  while (inner_->is_open()) {
    const ssize_t r = read_some(buf, sizeof buf);
    if (r <= 0) break;
  }
}

}  // namespace trace
