#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "host/line_seat.h"
#include "host/smd_api.h"
#include "host/smd_types.h"
#include "host/smd_vdevice.h"

// A device on a serial line. The line (host/line.h) owns the port and the
// command in flight, and seats the device (TakeSeat); the device reaches
// the port through its seat only. A command is in flight from SendData
// until its answer has been handed on, the line reports an error, the
// answer time-out runs out or Reset ends it. Off a line the device has no
// port: nothing is sent and OpenPort fails.
class SMD_API SMDSPDevice : public SMDVDevice {
 public:
  using Clock = std::chrono::steady_clock;

  SMDSPDevice();
  ~SMDSPDevice() override;
  SMDSPDevice(const SMDSPDevice&) = delete;
  SMDSPDevice& operator=(const SMDSPDevice&) = delete;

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
  // True when the line's port is open (the line opens and reopens it on its
  // own timer).
  virtual bool OpenPort();
  // Ends the command in flight; the line stays open for the other devices.
  virtual bool ClosePort();

  // --- host side ---
  // Called by the line the device is put on with the device's seat there,
  // and with nullptr when it is taken off (a device is on one line at
  // most: a new seat takes it off the line it was on). Returns what the
  // line tells the device through.
  LineSeat::Occupant& TakeSeat(LineSeat* seat);
  bool PortIsOpen() const;
  // Text of the last port failure or refused send.
  const std::string& PortError() const { return port_error_; }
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
  bool CommandInFlight() const { return seat_ && seat_->InFlight(); }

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
  // What the line tells this device through its seat.
  class Occupancy final : public LineSeat::Occupant {
   public:
    explicit Occupancy(SMDSPDevice* device) : device_(device) {}
    void TimedOut() override;
    void Lost(const std::string& what) override;

   private:
    SMDSPDevice* device_;
  };

  bool Transmit(const unsigned char* data, unsigned int len, bool own_parity, EnumParity parity);

  LineSeat* seat_ = nullptr;
  Occupancy occupancy_{this};
  std::string port_error_;
  int idle_timeout_ms_ = 1000;
  // > 0: a fixed bound of the whole answer; 0: derived from the speed.
  int fixed_total_ms_ = 0;
  std::size_t answer_max_chars_ = 0;
  int command_total_ms_ = 1000;
  LineHooks hooks_;
  int consecutive_timeouts_ = 0;
};
