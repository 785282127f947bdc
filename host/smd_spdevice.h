#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "host/port.h"
#include "host/smd_api.h"
#include "host/smd_types.h"
#include "host/smd_vdevice.h"

class Line;

// A device on a serial line. It keeps track of the command in flight: a
// command is in flight from SendData until its answer has been handed on, the
// line reports an error, the answer time-out runs out or Reset ends it.
//
// The line is either the device's own port (SetPortSpec, SetPort; the host
// then drives it with PumpIO) or a Line shared with other devices (see
// host/line.h), which owns the port, reads it and hands the device its turns.
class SMD_API SMDSPDevice : public SMDVDevice {
 public:
  using Clock = std::chrono::steady_clock;

  SMDSPDevice();
  ~SMDSPDevice() override;

  // Ends the command in flight.
  void Reset() override;
  // False while the port is not open or a command is in flight whose answer
  // time-out has not run out; a time-out that has run out is handled here.
  virtual bool RefreshStatus();
  // Bytes that arrived on the line. Default: dropped; returns the number of
  // answers handed on.
  virtual int process(unsigned char* data, unsigned int len);
  // True while a command is in flight.
  virtual bool IsProcessing();
  // True after kStallAfter answer time-outs in a row.
  virtual bool IsStalled();
  // Sends bytes and puts a command in flight.
  virtual bool SendData(const unsigned char* data, unsigned int len);
  virtual bool SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
  // Opens the port if it is not open (speed from baud_rate); true when open.
  virtual bool OpenPort();
  virtual bool ClosePort();

  // --- host side ---
  // The line to use: "tcp:HOST:PORT" or a serial device path. Closes an open port.
  bool SetPortSpec(const std::string& spec);
  // The line to use, made by the host (for example an in-memory pair end).
  void SetPort(std::unique_ptr<Port> port);
  bool PortIsOpen() const;
  // Text of the last port failure.
  const std::string& PortError() const { return port_error_; }
  // The shared line the device is on, or nullptr while it uses a port of its own.
  Line* SharedLine() const { return line_; }
  // Waits up to wait_ms for input, hands what arrives to process() and
  // handles a time-out that has run out. Returns the bytes read, or -1 when
  // the line failed (the port is then closed). Not for a device on a shared
  // line: its line reads the port (returns -1).
  int PumpIO(int wait_ms);
  // Time-out of an answer: idle_ms without a byte from the line ends the
  // command. The whole answer is bounded too: by default by idle_ms plus the
  // time the longest answer (SetAnswerMaxChars) takes on the line at the
  // baud_rate in force when the command is sent, so a change of speed after
  // the settings were read still counts.
  void SetAnswerIdleTimeout(int idle_ms);
  // The longest answer in characters of 10 bits; 0 gives no room beyond idle.
  void SetAnswerMaxChars(std::size_t chars);
  // A fixed bound for the whole answer instead of one derived from the speed.
  void SetAnswerTimeouts(int idle_ms, int total_ms);
  int AnswerIdleTimeoutMs() const { return idle_timeout_ms_; }
  // The bound a command sent now would get.
  int AnswerTotalTimeoutMs() const;
  // The bound of the command in flight (or of the last one), fixed when it
  // was sent.
  int CommandTotalTimeoutMs() const { return command_total_ms_; }
  // Answer time-outs in a row.
  int ConsecutiveTimeouts() const { return consecutive_timeouts_; }

  // When the command in flight runs out of time (time_point::max() while no
  // command is in flight).
  Clock::time_point AnswerDeadline() const;

  static constexpr int kStallAfter = 3;

  int baud_rate = 9600;
  // When set, input that arrived before a command is dropped when it is sent,
  // so a late answer to an earlier command cannot be taken for this one's.
  unsigned char flush_input_on_send = 0;

 protected:
  // No command in flight from here on.
  void EndCommand();
  // A good answer has arrived (resets the time-out count) and ends the command.
  void AnswerArrived();
  bool CommandInFlight() const { return in_flight_; }

  // What the level above wants to hear of the line. Plain callbacks rather
  // than virtual operations: the table of virtual operations is the
  // platform's and has no room for them. on_timeout runs after the command
  // has ended on a time-out; on_port_failure after the port was closed on a
  // failure, with its text.
  struct LineHooks {
    std::function<void()> on_timeout;
    std::function<void(const std::string&)> on_port_failure;
  };
  void SetLineHooks(LineHooks hooks) { hooks_ = std::move(hooks); }

 private:
  friend class Line;

  // The port in use: the shared line's or the device's own (may be null).
  Port* ActivePort() const;
  // Bytes from the line while this device may have a command in flight.
  void Feed(unsigned char* data, unsigned int len);
  void CheckTimeout();
  void AnswerTimedOut();
  void PortFailed(const std::string& what);

  std::unique_ptr<Port> port_;
  std::string port_spec_;
  std::string port_error_;
  bool in_flight_ = false;
  Clock::time_point sent_at_{};
  Clock::time_point last_byte_at_{};
  int idle_timeout_ms_ = 1000;
  // > 0: a fixed bound of the whole answer; 0: derived from the speed.
  int fixed_total_ms_ = 0;
  std::size_t answer_max_chars_ = 0;
  int command_total_ms_ = 1000;
  LineHooks hooks_;
  int consecutive_timeouts_ = 0;
  // Set by Line while the device is on it.
  Line* line_ = nullptr;
};
