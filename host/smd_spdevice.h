#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "host/port.h"
#include "host/smd_api.h"
#include "host/smd_types.h"
#include "host/smd_vdevice.h"

// A device on a serial line. It owns the device's port and keeps track of the
// command in flight: a command is in flight from SendData until its answer
// has been handed on, the line reports an error, the answer time-out runs out
// or Reset ends it.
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
  // Waits up to wait_ms for input, hands what arrives to process() and
  // handles a time-out that has run out. Returns the bytes read, or -1 when
  // the line failed (the port is then closed).
  int PumpIO(int wait_ms);
  // Time-out of an answer: idle_ms without a byte from the line ends the
  // command; total_ms bounds the whole answer.
  void SetAnswerTimeouts(int idle_ms, int total_ms);
  int AnswerIdleTimeoutMs() const { return idle_timeout_ms_; }
  int AnswerTotalTimeoutMs() const { return total_timeout_ms_; }
  // Answer time-outs in a row.
  int ConsecutiveTimeouts() const { return consecutive_timeouts_; }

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
  // The answer time-out ran out. Default: ends the command.
  virtual void OnAnswerTimeout();
  // The line failed while reading or writing.
  virtual void OnPortFailure(const std::string& what);
  bool CommandInFlight() const { return in_flight_; }

 private:
  void CheckTimeout();

  std::unique_ptr<Port> port_;
  std::string port_spec_;
  std::string port_error_;
  bool in_flight_ = false;
  Clock::time_point sent_at_{};
  Clock::time_point last_byte_at_{};
  int idle_timeout_ms_ = 1000;
  int total_timeout_ms_ = 6000;
  int consecutive_timeouts_ = 0;
};
