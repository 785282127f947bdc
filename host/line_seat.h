#pragma once
// A device's seat on a line (host/line.h): the one way a device reaches the
// line it is on, and the one way the line reaches the device's transport.
// The line owns the command in flight; through its seat a device sends a
// command (refused while another device's command is in flight), learns
// whether its own is still in flight and when its answer time-out runs out,
// and ends it when its answer is in. The line tells the device's Occupant
// when the time-out has ended the command or the port failed.
#include <chrono>
#include <cstddef>
#include <string>

#include "host/smd_api.h"
#include "host/smd_types.h"

class SMD_API LineSeat {
 public:
  using Clock = std::chrono::steady_clock;

  // What the line tells the device in the seat.
  class Occupant {
   public:
    // The answer time-out of the device's command ran out; the command has
    // ended.
    virtual void TimedOut() = 0;
    // The port failed while the device's command was in flight or being
    // written (what: why); the port is closed and the command has ended.
    virtual void Lost(const std::string& what) = 0;

   protected:
    ~Occupant() = default;
  };

  // A command to send and how it is to go out.
  struct Command {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    // Its answer time-outs: idle_ms without a byte, total_ms in all.
    int idle_ms = 1000;
    int total_ms = 1000;
    // Drop input that arrived before it (a late answer to an earlier one).
    bool flush_input = false;
    // A parity for this command alone; the line's own is set again after it.
    bool own_parity = false;
    EnumParity parity = PARITY_NONE;
  };

  // Whether the line's port is open.
  virtual bool IsOpen() const = 0;
  // Whether a command sent now would go out: false, with why, while the
  // port is not open or another device's command is in flight.
  virtual bool MaySend(std::string& why) const = 0;
  // Sends a command and puts it in flight. Refused as MaySend() refuses; a
  // write that fails closes the port (false, with why, and the occupant is
  // told Lost).
  virtual bool Send(const Command& command, std::string& why) = 0;
  // Whether the device's command is in flight.
  virtual bool InFlight() const = 0;
  // When the device's command in flight runs out of time (time_point::max()
  // while none is in flight).
  virtual Clock::time_point Deadline() const = 0;
  // Ends the device's command in flight when its time-out has run out (the
  // occupant is told TimedOut).
  virtual void CheckTimeout() = 0;
  // Ends the device's command in flight: its answer is in, or it is given up.
  virtual void End() = 0;
  // Takes the device off the line (its destructor does).
  virtual void Leave() = 0;

 protected:
  ~LineSeat() = default;
};
