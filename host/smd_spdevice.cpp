#include "host/smd_spdevice.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "host/host_sink.h"
#include "host/line.h"

SMDSPDevice::SMDSPDevice() {}
SMDSPDevice::~SMDSPDevice() {
  if (line_) line_->RemoveDevice(this);
  if (port_) port_->close();
}

Port* SMDSPDevice::ActivePort() const { return line_ ? line_->port() : port_.get(); }

void SMDSPDevice::Reset() {
  EndCommand();
  SMDVDevice::Reset();
}

bool SMDSPDevice::RefreshStatus() {
  if (!PortIsOpen()) return false;
  CheckTimeout();
  return !in_flight_;
}

int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }

bool SMDSPDevice::IsProcessing() { return in_flight_; }

bool SMDSPDevice::IsStalled() { return consecutive_timeouts_ >= kStallAfter; }

bool SMDSPDevice::SendData(const unsigned char* data, unsigned int len) {
  Port* port = ActivePort();
  if (!port || !port->is_open()) {
    port_error_ = port ? port->error() : std::string("no port set");
    if (port_error_.empty()) port_error_ = "port is not open";
    return false;
  }
  // On a shared line only one command may be in flight: another device's
  // command keeps this one off the line.
  if (line_ && !line_->MayTransmit(this)) {
    port_error_ = "line " + line_->name() + " is busy with another device's command";
    return false;
  }
  if (flush_input_on_send) port->discard_input();
  if (HostSink* s = sink()) s->OnFrameSent(data_id, data, len);
  if (!port->write_all(data, len)) {
    PortFailed(port->error());
    return false;
  }
  command_total_ms_ = AnswerTotalTimeoutMs();
  in_flight_ = true;
  sent_at_ = last_byte_at_ = Clock::now();
  if (line_) line_->CommandSent(this, data, len);
  return true;
}

bool SMDSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity parity) {
  if (!PortIsOpen()) return SendData(data, len);
  ActivePort()->set_parity(parity);
  const bool ok = SendData(data, len);
  // Back to the line's own parity (none on a port of the device's own).
  if (Port* port = ActivePort()) port->set_parity(line_ ? line_->parity() : PARITY_NONE);
  return ok;
}

bool SMDSPDevice::OpenPort() {
  // A shared line opens and reopens on its own timer.
  if (line_) return line_->IsOpen();
  if (!port_ && !port_spec_.empty()) {
    std::string err;
    port_ = make_port(port_spec_, err);
    if (!port_) {
      port_error_ = err;
      return false;
    }
  }
  if (!port_) {
    port_error_ = "no port set";
    return false;
  }
  if (port_->is_open()) return true;
  if (!port_->open(baud_rate)) {
    port_error_ = port_->error();
    return false;
  }
  port_error_.clear();
  return true;
}

bool SMDSPDevice::ClosePort() {
  EndCommand();
  // A shared line stays open for the other devices on it.
  if (port_ && !line_) port_->close();
  return true;
}

bool SMDSPDevice::SetPortSpec(const std::string& spec) {
  std::string err;
  auto p = make_port(spec, err);
  if (!p) {
    port_error_ = err;
    return false;
  }
  ClosePort();
  port_spec_ = spec;
  port_ = std::move(p);
  return true;
}

void SMDSPDevice::SetPort(std::unique_ptr<Port> port) {
  ClosePort();
  port_spec_.clear();
  port_ = std::move(port);
}

bool SMDSPDevice::PortIsOpen() const {
  const Port* port = ActivePort();
  return port && port->is_open();
}

void SMDSPDevice::SetAnswerIdleTimeout(int idle_ms) {
  idle_timeout_ms_ = idle_ms > 0 ? idle_ms : 1;
  fixed_total_ms_ = 0;
}

void SMDSPDevice::SetAnswerMaxChars(std::size_t chars) { answer_max_chars_ = chars; }

void SMDSPDevice::SetAnswerTimeouts(int idle_ms, int total_ms) {
  idle_timeout_ms_ = idle_ms > 0 ? idle_ms : 1;
  fixed_total_ms_ = std::max(total_ms, idle_timeout_ms_);
}

int SMDSPDevice::AnswerTotalTimeoutMs() const {
  if (fixed_total_ms_ > 0) return fixed_total_ms_;
  // 10 bits a character (start, 8 data, stop); a speed that is not set
  // counts as 9600 baud.
  const long long baud = baud_rate > 0 ? baud_rate : 9600;
  const long long line_ms =
      (static_cast<long long>(answer_max_chars_) * 10LL * 1000LL + baud - 1) / baud;
  const long long total = idle_timeout_ms_ + line_ms;
  const long long most = std::numeric_limits<int>::max();
  return static_cast<int>(std::min(total, most));
}

void SMDSPDevice::EndCommand() { in_flight_ = false; }

void SMDSPDevice::AnswerArrived() {
  consecutive_timeouts_ = 0;
  EndCommand();
}

void SMDSPDevice::AnswerTimedOut() {
  ++consecutive_timeouts_;
  EndCommand();
  if (hooks_.on_timeout) hooks_.on_timeout();
}

void SMDSPDevice::PortFailed(const std::string& what) {
  port_error_ = what;
  EndCommand();
  if (line_)
    line_->PortLost(what);
  else if (port_)
    port_->close();
  if (hooks_.on_port_failure) hooks_.on_port_failure(what);
}

SMDSPDevice::Clock::time_point SMDSPDevice::AnswerDeadline() const {
  if (!in_flight_) return Clock::time_point::max();
  return std::min(last_byte_at_ + std::chrono::milliseconds(idle_timeout_ms_),
                  sent_at_ + std::chrono::milliseconds(command_total_ms_));
}

void SMDSPDevice::Feed(unsigned char* data, unsigned int len) {
  if (in_flight_) last_byte_at_ = Clock::now();
  process(data, len);
}

void SMDSPDevice::CheckTimeout() {
  if (!in_flight_) return;
  const auto now = Clock::now();
  const auto idle = std::chrono::milliseconds(idle_timeout_ms_);
  const auto total = std::chrono::milliseconds(command_total_ms_);
  if (now - last_byte_at_ >= idle || now - sent_at_ >= total) AnswerTimedOut();
}

int SMDSPDevice::PumpIO(int wait_ms) {
  if (line_ || !PortIsOpen()) return -1;
  int timeout = wait_ms < 0 ? 0 : wait_ms;
  if (in_flight_) {
    // Wake up in time for the answer time-out.
    const auto now = Clock::now();
    const auto idle_left = std::chrono::duration_cast<std::chrono::milliseconds>(
        last_byte_at_ + std::chrono::milliseconds(idle_timeout_ms_) - now);
    const auto total_left = std::chrono::duration_cast<std::chrono::milliseconds>(
        sent_at_ + std::chrono::milliseconds(command_total_ms_) - now);
    const long left = std::max<long>(0, std::min(idle_left.count(), total_left.count()) + 1);
    if (left < timeout) timeout = static_cast<int>(left);
  }
  pollfd p{port_->fd(), POLLIN, 0};
  const int r = ::poll(&p, 1, timeout);
  int total_read = 0;
  if (r > 0) {
    unsigned char buf[1024];
    for (;;) {
      const ssize_t n = port_->read_some(buf, sizeof buf);
      if (n < 0) {
        PortFailed(port_->error());
        return -1;
      }
      if (n == 0) break;
      total_read += static_cast<int>(n);
      if (in_flight_) last_byte_at_ = Clock::now();
      process(buf, static_cast<unsigned int>(n));
      if (!PortIsOpen()) return -1;
    }
  } else if (r < 0 && errno != EINTR) {
    PortFailed("poll failed");
    return -1;
  }
  CheckTimeout();
  return total_read;
}
