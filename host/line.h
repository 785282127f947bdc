#pragma once
// A line shared by several devices, as units on one RS-485 line are: the
// line owns the port (serial, TCP to a device server, in-memory) and the
// command in flight, one at a time, since only one unit may answer at a
// time; each device reaches it through its seat (host/line_seat.h). Turns
// go round-robin. A device whose gate is closed (its RefreshStatus sends
// nothing) gives its turn to the next and is asked again at the next
// second of the wall clock, or at the second its gate was learnt to open,
// so a sleeping line wakes only when something can happen. A device whose
// turn ended is asked again only at a later Service(), once its owner has
// seen the round and may have held it back (HoldDevice). A port that fails
// is reopened on the line's own timer. While an answer comes in, the line
// follows its frame and has the port hold input back until the answer can
// be complete, so the loop wakes about once an answer, not every few bytes.
//
// Service() and OnReadable() are called by the thread that drives the line
// (see host/event_loop.h); Service() says when it next needs to run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/line_seat.h"
#include "host/port.h"
#include "host/smd_api.h"
#include "host/smd_types.h"
#include "host/yd1363_frame.h"

class SMDSPDevice;

class SMD_API Line {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kDefaultReopenInterval{2000};

  // Running counts of what happened on the line.
  struct Counters {
    long long opens = 0;          // times the port was opened
    long long open_failures = 0;  // attempts to open that failed
    long long losses = 0;         // times an open port failed and was closed
    long long turns = 0;          // turns given to devices
    long long commands = 0;       // commands sent
    long long bytes_in = 0;
    long long stray_bytes = 0;    // bytes read while no command was in flight
  };

  // What the owner wants to hear of the line. Called on the driving thread.
  struct Hooks {
    std::function<void()> on_open;                          // opened (again)
    std::function<void(const std::string&)> on_lost;        // an open port failed
    std::function<void(const std::string&)> on_open_failed; // an attempt to open failed
  };

  // name: for messages. baud: the speed a serial port is opened at.
  Line(std::string name, std::unique_ptr<Port> port, int baud = 9600);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  const std::string& name() const { return name_; }
  Port* port() const { return port_.get(); }
  int baud() const { return baud_; }
  // Parity set on the port each time it opens.
  void SetParity(EnumParity parity) { parity_ = parity; }
  EnumParity parity() const { return parity_; }
  void SetReopenInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds ReopenInterval() const { return reopen_interval_; }
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // Puts a device on the line, giving it its seat; turns go in the order
  // devices were added. A device is on one line at most: one put on another
  // line leaves this one.
  void AddDevice(SMDSPDevice* device);
  // Takes a device off the line (also done by the device's destructor).
  void RemoveDevice(SMDSPDevice* device);
  std::size_t DeviceCount() const { return seats_.size(); }
  // Keeps a device from taking turns before `until` (a pause after a round
  // that failed); the others go on.
  void HoldDevice(const SMDSPDevice* device, Clock::time_point until);
  // Has the device asked at the next chance even if it gave its turn away
  // within the current second (the host changed something it waits for).
  void Nudge(const SMDSPDevice* device);
  // When the turn under way ends, leaves the line with nothing in flight
  // until the next Service() (the owner has something to send between
  // rounds). Once.
  void PauseNextTurn() { pause_next_turn_ = true; }

  // Opens the port now, waiting for it. False with Error() when it cannot;
  // Service() tries again every reopen interval.
  bool Open();
  // The longest an open by Service() may take (a TCP connection being
  // made) before it counts as failed. Service() never waits for it: the
  // loop waits for the port to become writable (WantsWrite()).
  void SetConnectTimeout(std::chrono::milliseconds timeout) { connect_timeout_ = timeout; }
  // An open is under way: wait until fd() is writable (or, while the port
  // looks up a name, readable), then OnWritable().
  bool WantsWrite() const { return connecting_ && !port_->open_waits_for_input(); }
  void OnWritable();
  // Changes whenever the port's descriptor may be a new one (opened, a
  // connection attempt begun, closed), so a waiter can register it afresh
  // even when its number is the same.
  long long DescriptorGeneration() const { return generation_; }
  bool IsOpen() const { return port_ && port_->is_open(); }
  // Why the port last failed or could not be opened.
  const std::string& Error() const { return error_; }
  // The descriptor to wait on for input, -1 while closed.
  int fd() const { return port_ ? port_->fd() : -1; }
  // False while the line leaves its descriptor alone until a time (a
  // serial line's answer still on its way); Service() says when.
  bool WatchesInput() const { return !timed_hold_; }
  // Whether an open is under way.
  bool Connecting() const { return connecting_; }

  // Does what is due at `now`: reopens a closed port when its time has
  // come, ends a command whose answer time-out has run out, and gives the
  // next turn when no command is in flight. Returns when it next needs to
  // run if no byte arrives before: the answer deadline of the command in
  // flight, the next second of the wall clock when a device's gate was
  // closed (gates are one-second clocks), the end of a device's hold, or the
  // reopen time; time_point::max() when only input can change anything.
  // A turn ended by a time-out here gives the turn to the others at once;
  // the device itself is not asked before the next Service() (`now` is
  // returned when no other device took the turn), so that its owner sees
  // the failed round, and may hold the device, before it is asked again.
  Clock::time_point Service(Clock::time_point now);
  // Reads what has arrived and hands it on. A read failure closes the port.
  void OnReadable();

  // The device whose command is in flight, or nullptr.
  SMDSPDevice* InFlight() const;
  const Counters& counters() const { return counters_; }

 private:
  // A device's seat: what the device reaches the line through, and what
  // the line keeps of the device (host/line.cpp).
  class Seat;
  // The seat of a device on the line, or nullptr.
  Seat* SeatOf(const SMDSPDevice* device) const;
  // The first moment after `now` at which the wall clock has moved on to
  // its next second, on the steady clock.
  static Clock::time_point NextWallSecond(Clock::time_point now);
  void TryOpen(Clock::time_point now);
  // Gives the turn to the first device after the last one that wants the
  // line, `skip` (whose turn has just ended) left out. Returns when the
  // line next needs to run, as Service() does.
  Clock::time_point GiveTurn(Clock::time_point now, const Seat* skip);
  void Opened();
  void OpenFailed(const std::string& why);
  // What the seats do (LineSeat::MaySend, Send).
  bool MaySend(const Seat& seat, std::string& why) const;
  bool Send(Seat& seat, const LineSeat::Command& command, std::string& why);
  // When the command in flight runs out of time.
  Clock::time_point Deadline() const;
  // Ends the command in flight if its time-out has run out (and tells its
  // device); true when it did.
  bool ExpireIfDue();
  // The port failed: closes it, ends the command in flight, starts the
  // reopen timer and tells the hooks and `told` (the device whose command
  // was in flight or being written, if any).
  void Lose(const std::string& what, Seat* told);
  // Follows the frame in the bytes handed to the device in flight.
  void ScanAnswer(const unsigned char* data, std::size_t n);
  // Sets the port's read threshold and the end of the hold from what the
  // answer still needs at `now`.
  void HoldInput(Clock::time_point now);
  void ReleaseHold();
  // The answer to the command in flight was a frame of `chars` characters.
  void RememberAnswer(int chars);

  std::string name_;
  std::unique_ptr<Port> port_;
  int baud_;
  EnumParity parity_ = PARITY_NONE;
  std::chrono::milliseconds reopen_interval_ = kDefaultReopenInterval;
  Hooks hooks_;
  std::string error_;
  std::vector<std::unique_ptr<Seat>> seats_;  // in the order of the turns
  Seat* current_ = nullptr;    // whose turn it is (or whose command went out last)
  bool in_flight_ = false;     // current_'s command is in flight
  std::size_t last_turn_ = 0;  // index of the device that had the last turn
  Seat* last_seat_ = nullptr;  // the device that sent last: stray bytes go to it
  // The device whose turn this Service() ended with a time-out: not asked
  // again before the next Service(), once its owner has seen the failed
  // round (and may have held it back).
  const Seat* awaiting_owner_ = nullptr;
  // The command in flight: when it went out, when its last byte came, and
  // its answer time-outs.
  Clock::time_point sent_at_{};
  Clock::time_point last_byte_at_{};
  std::chrono::milliseconds idle_timeout_{1000};
  std::chrono::milliseconds total_timeout_{1000};
  Clock::time_point next_open_{};
  bool connecting_ = false;
  long long generation_ = 0;
  Clock::time_point connect_deadline_{};
  std::chrono::milliseconds connect_timeout_{5000};
  Counters counters_;
  // The answer coming in for the command in flight: characters of the
  // current frame seen (from its SOI; -1 outside a frame), its length from
  // the header (0 while unknown), the header's LENGTH characters, and
  // whether no byte has come since the command went out.
  struct AnswerScan {
    int pos = -1;
    int total = 0;
    unsigned char length[yd1363::kLengthChars] = {};
    bool fresh = false;
  };
  AnswerScan scan_;
  std::size_t command_chars_ = 0;
  std::uint32_t command_key_ = 0;  // hash of the command in flight
  int expected_chars_ = 0;         // its last answer's length, 0 when not known
  std::size_t threshold_ = 1;  // the port's read threshold
  bool timed_hold_ = false;    // the hold is the line's own timer, not the port's
  Clock::time_point hold_until_ = Clock::time_point::max();  // when it is dropped to 1
  bool pause_next_turn_ = false;
};
