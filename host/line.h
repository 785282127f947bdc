#pragma once
// A line shared by several devices, as units on one RS-485 line are: the
// line owns the port (serial, TCP to a device server, in-memory) and the
// devices on it take turns.
//
//  - Exactly one command is in flight on the line at any time. A device's
//    turn lasts while it has a command in flight (a round is a chain of
//    commands, each sent as the answer to the one before arrives); a device
//    that tries to send while another device's command is in flight is
//    refused.
//  - Bytes read are handed to the device whose command is in flight; its
//    transport checks the address. Bytes that arrive while no command is in
//    flight go to the device that had the last turn, whose transport reports
//    them.
//  - Turns go round-robin, starting after the device that had the last one.
//    A device whose gate is closed (its RefreshStatus sends nothing) gives
//    its turn to the next one. So with N devices, a device's round starts at
//    the latest after every other device has had one turn. When a turn ends
//    as an answer comes in, the next one is given at once, to the devices
//    after it (the device whose turn ended is asked at the next Service(),
//    once its owner has seen the end of its round), unless PauseNextTurn()
//    asked for a moment with nothing in flight.
//  - A device's gate is a one-second wall clock: a device that gave its turn
//    away is asked again once the wall clock has moved on to its next
//    second (or when Nudge() says something else changed), not at every
//    wake-up of the loop.
//    The line learns how many whole seconds after its last completed round
//    (its last_round_time) a device first wants the line again: refused at
//    one second and taken at the next, on the clock the device reads. It
//    then leaves the device alone until that second comes, instead of
//    waking to hear it refuse; every eighth round it asks at every second
//    again, so a gate that has become shorter is learnt anew.
//  - A port that fails is closed and reopened on the line's own timer
//    (default every 2 s); the devices on other lines do not notice.
//  - While an answer comes in, the line follows its frame (the header gives
//    its length) and asks the port to hold input back until the answer
//    could be complete (Port::set_read_threshold), so the loop wakes about
//    once an answer instead of for every few characters: as many
//    characters as the last answer to the same command had, then as many as
//    the header says. The hold never
//    outlasts the time the rest of the frame needs at the line's speed (plus
//    a little), nor the device's answer time-out: then the line takes what
//    has come and goes on byte by byte. A serial port cannot count
//    characters for the waiter; its bytes come no faster than the line's
//    speed, so the line stops watching it until all but the last two of
//    the characters due can have come, and watches every byte of the rest.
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

#include "host/port.h"
#include "host/smd_api.h"
#include "host/smd_types.h"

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
    // The most commands seen in flight at once (1 when the line keeps its
    // rule) and the times a second command went out while one was in
    // flight (always 0 unless the rule is broken).
    int max_in_flight = 0;
    long long overlaps = 0;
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

  // Puts a device on the line; turns go in the order devices were added.
  // The device's own port, if any, is left alone and unused while it is on
  // the line. A device is on one line at most.
  void AddDevice(SMDSPDevice* device);
  // Takes a device off the line (also done by the device's destructor).
  void RemoveDevice(SMDSPDevice* device);
  std::size_t DeviceCount() const { return devices_.size(); }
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
  Clock::time_point Service(Clock::time_point now);
  // Reads what has arrived and hands it on. A read failure closes the port.
  void OnReadable();

  // The device whose command is in flight, or nullptr.
  SMDSPDevice* InFlight() const;
  const Counters& counters() const { return counters_; }

  // --- used by SMDSPDevice ---
  // Whether `device` may send now: no other device's command is in flight.
  bool MayTransmit(const SMDSPDevice* device) const;
  // `device` has sent a command (its characters, if known).
  void CommandSent(SMDSPDevice* device, const unsigned char* command = nullptr,
                   std::size_t chars = 0);
  // The port failed: closes it and starts the reopen timer.
  void PortLost(const std::string& what);

 private:
  struct Entry {
    SMDSPDevice* device;
    Clock::time_point hold_until;
    // The wall-clock second in which the device last gave its turn away;
    // -1 when it is to be asked at the next chance.
    long long refused_in_second;
    // The length of the last answer frame to each command the device sent
    // (by a hash of the command), the first guess of the next answer's.
    std::vector<std::pair<std::uint32_t, int>> answer_chars;
    // What the line learnt of the device's gate: the whole seconds after
    // its last completed round from which it takes the line (0 while not
    // known); for the round being waited for, the round's time stamp and
    // the most seconds after it at which the device refused (-1: none yet).
    int gate_seconds = 0;
    boost::posix_time::ptime gate_base;
    int refused_after = -1;
    // Rounds started since the line last asked at every second; the device
    // Nudge() named is asked at the next chance, whatever was learnt.
    int rounds_since_probe = 0;
    bool ask_now = false;
  };
  // The first moment after `now` at which the wall clock has moved on to
  // its next second, on the steady clock.
  static Clock::time_point NextWallSecond(Clock::time_point now);
  void TryOpen(Clock::time_point now);
  // Gives the turn to the first device after the last one that wants the
  // line; with skip_last not to that last device itself. Returns when the
  // line next needs to run, as Service() does.
  Clock::time_point GiveTurn(Clock::time_point now, bool skip_last);
  void Opened();
  void OpenFailed(const std::string& why);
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
  std::vector<Entry> devices_;
  SMDSPDevice* current_ = nullptr;  // the device whose turn it is
  std::size_t last_turn_ = 0;       // index of the device that had the last turn
  SMDSPDevice* last_device_ = nullptr;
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
    unsigned char length[4] = {0, 0, 0, 0};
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
