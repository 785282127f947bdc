/*
 * Turns sends, resets and time-out settings of a device into calls on its LineSeat. Transmit is
 * the common path of both send methods: it asks the seat, reports the frame to the sink, then
 * hands the seat a Command with the time limits. The seat reports back through Occupancy, which
 * updates the time-out count or error text before it runs the hooks. Without a seat, sends fail
 * and EndCommand does nothing.
 */
#include "host/smd_spdevice.h"

#include <algorithm>
#include <limits>

#include "host/host_sink.h"

SMDSPDevice::SMDSPDevice() {}
SMDSPDevice::~SMDSPDevice() {
  // Leaving in the destructor's body matters: occupancy_, which the line was given by reference,
  // still exists here.
  if (seat_) seat_->Leave();
}

LineSeat::Occupant& SMDSPDevice::TakeSeat(LineSeat* seat) {
  // Leaving the old line gives this device nullptr first.
  if (seat && seat_ && seat_ != seat) seat_->Leave();
  seat_ = seat;
  return occupancy_;
}

void SMDSPDevice::Reset() {
  EndCommand();
  SMDVDevice::Reset();
}

bool SMDSPDevice::RefreshStatus() {
  if (!PortIsOpen()) return false;
  // Comes before the in-flight test, so a command that has just run out of time no longer counts
  // as one.
  seat_->CheckTimeout();
  return !CommandInFlight();
}

int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }

bool SMDSPDevice::IsProcessing() { return CommandInFlight(); }

bool SMDSPDevice::IsStalled() { return consecutive_timeouts_ >= kStallAfter; }

bool SMDSPDevice::SendData(const unsigned char* data, unsigned int len) {
  return Transmit(data, len, false, PARITY_NONE);
}

bool SMDSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity parity) {
  return Transmit(data, len, true, parity);
}

bool SMDSPDevice::Transmit(const unsigned char* data, unsigned int len, bool own_parity,
                           EnumParity parity) {
  // The seat refuses while the port is closed or, on a line shared with
  // other devices, while another device's command is in flight.
  if (!seat_) {
    port_error_ = "not on a line";
    return false;
  }
  if (!seat_->MaySend(port_error_)) return false;
  // Reported before Send, so the sink also hears of a frame that Send then refuses.
  if (HostSink* s = sink()) s->OnFrameSent(data_id, data, len);
  LineSeat::Command c;
  c.data = data;
  c.size = len;
  c.idle_ms = idle_timeout_ms_;
  c.total_ms = AnswerTotalTimeoutMs();
  c.flush_input = flush_input_on_send != 0;
  c.own_parity = own_parity;
  c.parity = parity;
  if (!seat_->Send(c, port_error_)) return false;
  // Kept apart from the current settings, which may change while this command is in flight.
  command_total_ms_ = c.total_ms;
  return true;
}

bool SMDSPDevice::OpenPort() {
  if (!seat_) {
    port_error_ = "not on a line";
    return false;
  }
  return seat_->IsOpen();
}

bool SMDSPDevice::ClosePort() {
  EndCommand();
  return true;
}

bool SMDSPDevice::PortIsOpen() const { return seat_ && seat_->IsOpen(); }

void SMDSPDevice::SetAnswerIdleTimeout(int idle_ms) {
  idle_timeout_ms_ = idle_ms > 0 ? idle_ms : 1;
  fixed_total_ms_ = 0;
}

void SMDSPDevice::SetAnswerMaxChars(std::size_t chars) { answer_max_chars_ = chars; }

void SMDSPDevice::SetAnswerTimeouts(int idle_ms, int total_ms) {
  idle_timeout_ms_ = idle_ms > 0 ? idle_ms : 1;
  // The total is not allowed below the idle time: (500, 200) gives 500 for both.
  fixed_total_ms_ = std::max(total_ms, idle_timeout_ms_);
}

int SMDSPDevice::AnswerTotalTimeoutMs() const {
  if (fixed_total_ms_ > 0) return fixed_total_ms_;
  // 10 bits a character (start, 8 data, stop); a speed that is not set
  // counts as 9600 baud.
  const long long baud = baud_rate > 0 ? baud_rate : 9600;
  // Rounds up to whole milliseconds: 256 characters at 9600 baud are 2,560,000 / 9600, so 267 ms,
  // and with 1000 ms idle the total is 1267.
  const long long line_ms =
      (static_cast<long long>(answer_max_chars_) * 10LL * 1000LL + baud - 1) / baud;
  const long long total = idle_timeout_ms_ + line_ms;
  const long long most = std::numeric_limits<int>::max();
  return static_cast<int>(std::min(total, most));
}

void SMDSPDevice::EndCommand() {
  if (seat_) seat_->End();
}

void SMDSPDevice::AnswerArrived() {
  consecutive_timeouts_ = 0;
  EndCommand();
}

SMDSPDevice::Clock::time_point SMDSPDevice::AnswerDeadline() const {
  return seat_ ? seat_->Deadline() : Clock::time_point::max();
}

void SMDSPDevice::Occupancy::TimedOut() {
  // Counted before the hook runs, so IsStalled called from the hook includes this time-out.
  ++device_->consecutive_timeouts_;
  if (device_->hooks_.on_timeout) device_->hooks_.on_timeout();
}

void SMDSPDevice::Occupancy::Lost(const std::string& what) {
  device_->port_error_ = what;
  if (device_->hooks_.on_port_failure) device_->hooks_.on_port_failure(what);
}
