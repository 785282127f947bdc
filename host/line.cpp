#include "host/line.h"

#include <algorithm>

#include "host/smd_spdevice.h"

constexpr std::chrono::milliseconds Line::kDefaultReopenInterval;

class Line::Seat final : public LineSeat {
 public:
  Seat(Line& line, SMDSPDevice* d) : line_(line), device(d) {}

  bool IsOpen() const override { return line_.IsOpen(); }
  bool MaySend(std::string& why) const override { return line_.MaySend(*this, why); }
  bool Send(const Command& command, std::string& why) override {
    return line_.Send(*this, command, why);
  }
  bool InFlight() const override { return line_.in_flight_ && line_.current_ == this; }
  Clock::time_point Deadline() const override {
    return InFlight() ? line_.Deadline() : Clock::time_point::max();
  }
  void CheckTimeout() override {
    if (InFlight()) line_.ExpireIfDue();
  }
  void End() override {
    if (InFlight()) line_.in_flight_ = false;
  }
  void Leave() override { line_.RemoveDevice(device); }

  Line& line_;
  SMDSPDevice* const device;
  Occupant* occupant = nullptr;
  Clock::time_point hold_until{};
  // The wall-clock second in which the device last gave its turn away;
  // -1 when it is to be asked at the next chance.
  long long refused_in_second = -1;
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

Line::Line(std::string name, std::unique_ptr<Port> port, int baud)
    : name_(std::move(name)), port_(std::move(port)), baud_(baud > 0 ? baud : 9600) {}

Line::~Line() {
  connecting_ = false;
  in_flight_ = false;
  current_ = last_seat_ = nullptr;
  for (const auto& seat : seats_) seat->device->TakeSeat(nullptr);
  seats_.clear();
  if (port_) port_->close();
}

void Line::SetReopenInterval(std::chrono::milliseconds interval) {
  reopen_interval_ = interval.count() > 0 ? interval : std::chrono::milliseconds(1);
}

Line::Seat* Line::SeatOf(const SMDSPDevice* device) const {
  for (const auto& seat : seats_)
    if (seat->device == device) return seat.get();
  return nullptr;
}

void Line::AddDevice(SMDSPDevice* device) {
  if (!device || SeatOf(device)) return;
  seats_.push_back(std::make_unique<Seat>(*this, device));
  Seat* seat = seats_.back().get();
  // A device on another line leaves it here.
  seat->occupant = &device->TakeSeat(seat);
  // Until the first turn, the turns start with the first device added.
  if (counters_.turns == 0) last_turn_ = seats_.size() - 1;
}

void Line::RemoveDevice(SMDSPDevice* device) {
  const auto it = std::find_if(seats_.begin(), seats_.end(), [device](const auto& seat) {
    return seat->device == device;
  });
  if (it == seats_.end()) return;
  const std::size_t index = static_cast<std::size_t>(it - seats_.begin());
  Seat* seat = it->get();
  if (current_ == seat) {
    current_ = nullptr;
    in_flight_ = false;
  }
  if (last_seat_ == seat) last_seat_ = nullptr;
  if (awaiting_owner_ == seat) awaiting_owner_ = nullptr;
  device->TakeSeat(nullptr);
  seats_.erase(it);
  // The turns go on from where they were.
  if (index <= last_turn_ && last_turn_ > 0) --last_turn_;
}

void Line::HoldDevice(const SMDSPDevice* device, Clock::time_point until) {
  if (Seat* seat = SeatOf(device)) seat->hold_until = until;
}

void Line::Nudge(const SMDSPDevice* device) {
  if (Seat* seat = SeatOf(device)) {
    seat->refused_in_second = -1;
    seat->ask_now = true;
  }
}

namespace {
// A gate learnt only when it opens within this many seconds of a round; a
// device that refuses longer is asked at every second, as before it was
// learnt.
constexpr long long kGateLearnLimit = 10;
// Every this many rounds, a device is asked at every second again.
constexpr int kGateProbeEvery = 8;

long long wall_second() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool Line::Open() {
  if (!port_) {
    error_ = "no port";
    return false;
  }
  if (port_->is_open()) return true;
  connecting_ = false;
  if (!port_->open(baud_)) {
    error_ = port_->error();
    ++counters_.open_failures;
    return false;
  }
  Opened();
  return true;
}

void Line::Opened() {
  connecting_ = false;
  ++generation_;
  if (parity_ != PARITY_NONE) port_->set_parity(parity_);
  error_.clear();
  ++counters_.opens;
  current_ = nullptr;
  in_flight_ = false;
  threshold_ = 1;  // a port opened anew reports every byte
  timed_hold_ = false;
  hold_until_ = Clock::time_point::max();
  if (hooks_.on_open) hooks_.on_open();
}

void Line::OpenFailed(const std::string& why) {
  connecting_ = false;
  ++generation_;
  port_->close();
  error_ = why;
  ++counters_.open_failures;
  // A pause after every failure, however long the attempt took.
  next_open_ = Clock::now() + reopen_interval_;
  if (hooks_.on_open_failed) hooks_.on_open_failed(error_);
}

void Line::TryOpen(Clock::time_point now) {
  if (!port_) {
    error_ = "no port";
    return;
  }
  next_open_ = now + reopen_interval_;
  const int r = port_->begin_open(baud_);
  if (r > 0) {
    Opened();
  } else if (r == 0) {
    connecting_ = true;
    ++generation_;
    connect_deadline_ = now + connect_timeout_;
  } else {
    OpenFailed(port_->error());
  }
}

void Line::OnWritable() {
  if (!connecting_) return;
  const int r = port_->finish_open();
  if (r > 0)
    Opened();
  else if (r < 0)
    OpenFailed(port_->error());
  else
    ++generation_;  // the next address: maybe a new descriptor
}

SMDSPDevice* Line::InFlight() const { return in_flight_ && current_ ? current_->device : nullptr; }

bool Line::MaySend(const Seat& seat, std::string& why) const {
  if (!IsOpen()) {
    why = port_ ? port_->error() : std::string("no port set");
    if (why.empty()) why = "port is not open";
    return false;
  }
  // One command in flight on the line: another device's keeps this one off.
  if (in_flight_ && current_ != &seat) {
    why = "line " + name_ + " is busy with another device's command";
    return false;
  }
  return true;
}

bool Line::Send(Seat& seat, const LineSeat::Command& command, std::string& why) {
  if (!MaySend(seat, why)) return false;
  if (command.own_parity) port_->set_parity(command.parity);
  if (command.flush_input) port_->discard_input();
  if (!port_->write_all(command.data, command.size)) {
    why = port_->error();
    Lose(why, &seat);
    return false;
  }
  if (command.own_parity) port_->set_parity(parity_);
  ++counters_.commands;
  // A device that sends outside Service() (a control asked for by the
  // host) holds the line until its answer is in, as a turn does.
  current_ = &seat;
  last_seat_ = &seat;
  in_flight_ = true;
  sent_at_ = last_byte_at_ = Clock::now();
  idle_timeout_ = std::chrono::milliseconds(command.idle_ms);
  total_timeout_ = std::chrono::milliseconds(command.total_ms);
  scan_ = AnswerScan{};
  scan_.fresh = true;
  command_chars_ = command.size;
  // FNV-1a of the command's characters.
  std::uint32_t key = 2166136261u;
  for (std::size_t i = 0; command.data && i < command.size; ++i)
    key = (key ^ command.data[i]) * 16777619u;
  command_key_ = key;
  expected_chars_ = 0;
  for (const auto& a : seat.answer_chars)
    if (a.first == key) expected_chars_ = a.second;
  HoldInput(sent_at_);
  return true;
}

Line::Clock::time_point Line::Deadline() const {
  if (!in_flight_) return Clock::time_point::max();
  return std::min(last_byte_at_ + idle_timeout_, sent_at_ + total_timeout_);
}

bool Line::ExpireIfDue() {
  if (!in_flight_ || !current_) return false;
  const auto now = Clock::now();
  if (now - last_byte_at_ < idle_timeout_ && now - sent_at_ < total_timeout_) return false;
  in_flight_ = false;
  if (current_->occupant) current_->occupant->TimedOut();
  return true;
}

namespace {
// Characters of the part of a frame up to and including LENGTH.
constexpr int kHeadChars = static_cast<int>(yd1363::kLengthAt + yd1363::kLengthChars);
constexpr int kMinFrameChars = static_cast<int>(yd1363::kMinFrameChars);
// Characters at the end of an answer a serial line's hold leaves to be
// watched as they come.
constexpr int kWatchedTail = 2;
}  // namespace

void Line::ScanAnswer(const unsigned char* data, std::size_t n) {
  if (n > 0) scan_.fresh = false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = data[i];
    if (c == yd1363::kSOI) {
      scan_.pos = 1;
      scan_.total = 0;
      continue;
    }
    if (scan_.pos < 0) continue;
    if (c == yd1363::kEOI) {
      RememberAnswer(scan_.pos + 1);
      scan_.pos = -1;
      scan_.total = 0;
      continue;
    }
    if (scan_.pos >= static_cast<int>(yd1363::kLengthAt) && scan_.pos < kHeadChars)
      scan_.length[scan_.pos - static_cast<int>(yd1363::kLengthAt)] = c;
    ++scan_.pos;
    if (scan_.pos == kHeadChars) {
      // The frame's length as the parser reads LENGTH; -1 (not followed,
      // every byte taken as it comes) for a LENGTH the parser refuses.
      const int lenid = yd1363::lenid_of(scan_.length);
      scan_.total = lenid < 0 ? -1 : static_cast<int>(yd1363::frame_chars(lenid));
    }
  }
}

void Line::RememberAnswer(int chars) {
  if (!in_flight_ || !current_) return;
  auto& known = current_->answer_chars;
  for (auto& a : known)
    if (a.first == command_key_) {
      a.second = chars;
      return;
    }
  // A device sends a handful of different commands; a few more are kept
  // than it needs, the oldest given up.
  if (known.size() >= 32) known.erase(known.begin());
  known.emplace_back(command_key_, chars);
}

void Line::ReleaseHold() {
  hold_until_ = Clock::time_point::max();
  if (threshold_ == 1) return;
  threshold_ = 1;
  if (timed_hold_)
    timed_hold_ = false;
  else if (port_)
    port_->set_read_threshold(1);
}

void Line::HoldInput(Clock::time_point now) {
  if (!in_flight_ || !IsOpen()) {
    ReleaseHold();
    return;
  }
  // The characters that must still come before the device can do anything
  // with the answer; 1 when the line cannot tell.
  int need = 1;
  int before = 0;  // characters that cross the line before the answer starts
  if (scan_.pos < 0) {
    if (scan_.fresh) {
      // The last answer to the same command, or the shortest frame. An
      // answer shorter than the last one is taken at the end of the hold.
      need = expected_chars_ > kMinFrameChars ? expected_chars_ : kMinFrameChars;
      before = static_cast<int>(command_chars_);
    }
  } else if (scan_.total == 0) {
    need = kMinFrameChars - scan_.pos;
  } else if (scan_.total > scan_.pos) {
    need = scan_.total - scan_.pos;
  }
  if (need <= 1) {
    ReleaseHold();
    return;
  }
  // The time those characters take at the line's speed (10 bits each), and
  // a margin for a unit's or a device server's delays; never past the
  // device's answer time-out, which must see every byte that came.
  const auto line_time = [this](int chars) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<long long>(chars) * 10LL * 1000000000LL / baud_));
  };
  Clock::time_point until = now + line_time(need + before) + std::chrono::milliseconds(5);
  const Clock::time_point latest = Deadline() - std::chrono::milliseconds(2);
  if (latest < until) until = latest;
  if (until <= now) {
    ReleaseHold();
    return;
  }
  if (timed_hold_ || threshold_ != static_cast<std::size_t>(need)) {
    if (timed_hold_ || !port_->set_read_threshold(static_cast<std::size_t>(need))) {
      // A port that cannot hold input back reports every byte; one whose
      // bytes keep to the line's speed is left alone until all but the
      // last two can have come (no margin: the rest is watched byte by
      // byte, so the answer's end is seen as it comes).
      if (!port_->paced_by_line() || need <= kWatchedTail + 1) {
        ReleaseHold();
        return;
      }
      until = std::min(latest, now + line_time(need - kWatchedTail + before));
      if (until <= now) {
        ReleaseHold();
        return;
      }
      timed_hold_ = true;
    }
    threshold_ = static_cast<std::size_t>(need);
  }
  hold_until_ = until;
}

void Line::Lose(const std::string& what, Seat* told) {
  error_ = what;
  in_flight_ = false;
  current_ = nullptr;
  if (port_ && port_->is_open()) {
    port_->close();
    ++generation_;
    ++counters_.losses;
    threshold_ = 1;
    timed_hold_ = false;
    hold_until_ = Clock::time_point::max();
    next_open_ = Clock::now() + reopen_interval_;
    if (hooks_.on_lost) hooks_.on_lost(what);
  }
  if (told && told->occupant) told->occupant->Lost(what);
}

Line::Clock::time_point Line::NextWallSecond(Clock::time_point now) {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto into_second = wall % std::chrono::seconds(1);
  // A little past the boundary, so the device's one-second clock has moved
  // on when it is asked: the device reads time(), which follows the kernel's
  // coarse clock and lags the precise one by up to a timer tick (10 ms at
  // 100 Hz). Asked before it moved, the device would refuse, and the line
  // would ask again only a second later: a two-second round every three.
  return now + (std::chrono::seconds(1) - into_second) + std::chrono::milliseconds(20);
}

Line::Clock::time_point Line::Service(Clock::time_point now) {
  // The owner has seen what happened since the last Service().
  awaiting_owner_ = nullptr;
  if (!IsOpen()) {
    current_ = nullptr;
    in_flight_ = false;
    if (connecting_) {
      if (now < connect_deadline_) return connect_deadline_;
      OpenFailed("cannot open " + port_->describe() + ": no connection within " +
                 std::to_string(connect_timeout_.count()) + " ms");
      return next_open_;
    }
    if (now < next_open_) return next_open_;
    TryOpen(now);
    if (connecting_) return connect_deadline_;
    if (!IsOpen()) return next_open_;
  }
  if (current_) {
    if (in_flight_) {
      // Input held back is taken first: the time-out must see every byte
      // that came.
      if (threshold_ > 1 && now >= hold_until_) {
        ReleaseHold();
        OnReadable();
        if (!IsOpen()) return now;
        // A turn that ended with what was held: its owner sees the end of
        // the round (and may hold the device back) before the next turn.
        if (!current_) return now;
      }
      const bool timed_out = in_flight_ && ExpireIfDue();
      if (!IsOpen()) return now;
      if (in_flight_) return threshold_ > 1 ? std::min(hold_until_, Deadline()) : Deadline();
      if (timed_out) {
        // The turn ended without its answer. The others may take the turn
        // now (also when a turn ends before the next Service()); the
        // device itself is asked at the next Service(), once its owner has
        // seen the failed round and may have held it back for its retry
        // interval (HoldDevice).
        awaiting_owner_ = current_;  // nullptr when it has left the line
        current_ = nullptr;
        if (threshold_ > 1) ReleaseHold();
        if (pause_next_turn_) {
          pause_next_turn_ = false;
          return now;
        }
        const Clock::time_point next = GiveTurn(now, nullptr);
        return in_flight_ ? next : now;
      }
    }
    current_ = nullptr;
  }
  if (threshold_ > 1) ReleaseHold();
  return GiveTurn(now, nullptr);
}

Line::Clock::time_point Line::GiveTurn(Clock::time_point now, const Seat* skip) {
  // The turn goes round, starting after the device that had the last one.
  const std::size_t n = seats_.size();
  Clock::time_point wake = Clock::time_point::max();
  bool gate_closed = false;
  const long long second = n > 0 ? wall_second() : 0;
  // The devices' own clock (local time, whole seconds), read once a turn
  // and only when a device has completed a round.
  boost::posix_time::ptime local_now;
  bool have_local = false;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::size_t i = (last_turn_ + k) % n;
    Seat& e = *seats_[i];
    if (&e == skip || &e == awaiting_owner_) continue;
    if (e.hold_until > now) {
      wake = std::min(wake, e.hold_until);
      continue;
    }
    if (e.refused_in_second == second) {
      // Its gate has not moved since it was asked.
      gate_closed = true;
      continue;
    }
    SMDSPDevice* d = e.device;
    // Whole seconds since its last completed round, as the device counts
    // them; -1 when what the line learns does not apply (no round yet, the
    // clock set back, or long ago).
    long long after = -1;
    if (d->data_valid) {
      if (!have_local) {
        local_now = boost::posix_time::second_clock::local_time();
        have_local = true;
      }
      const long long a = (local_now - d->last_round_time).total_seconds();
      if (a >= 0 && a <= kGateLearnLimit) after = a;
    }
    if (after >= 0 && after < e.gate_seconds && !e.ask_now &&
        e.rounds_since_probe < kGateProbeEvery) {
      // Its gate opens at a later second: wake then, not to hear it refuse.
      wake = std::min(wake, NextWallSecond(now) + std::chrono::seconds(e.gate_seconds - after - 1));
      continue;
    }
    e.ask_now = false;
    d->RefreshStatus();
    if (!IsOpen()) return now;
    // The device list may have changed under a device's own code; only a
    // device still on the line counts.
    if (i < seats_.size() && seats_[i].get() == &e && in_flight_ && current_ == &e) {
      // Refused one second and taken the next, after the same round: that
      // second is where its gate opens.
      if (after > 0 && e.refused_after == after - 1 && e.gate_base == d->last_round_time)
        e.gate_seconds = static_cast<int>(after);
      e.refused_after = -1;
      e.rounds_since_probe = e.rounds_since_probe >= kGateProbeEvery ? 0 : e.rounds_since_probe + 1;
      e.refused_in_second = -1;
      last_turn_ = i;
      ++counters_.turns;
      // The first command's answer may be held back: the hold's end comes
      // first (an answer shorter than the last one is taken then).
      return threshold_ > 1 ? std::min(hold_until_, Deadline()) : Deadline();
    }
    if (n != seats_.size()) return now;
    e.refused_in_second = second;
    if (after >= 0) {
      if (e.gate_base != d->last_round_time) {
        e.gate_base = d->last_round_time;
        e.refused_after = -1;
      }
      e.refused_after = std::max(e.refused_after, static_cast<int>(after));
    }
    gate_closed = true;
  }
  if (gate_closed) wake = std::min(wake, NextWallSecond(now));
  return wake;
}

void Line::OnReadable() {
  if (!IsOpen()) return;
  unsigned char buf[1024];
  for (;;) {
    const ssize_t r = port_->read_some(buf, sizeof buf);
    if (r < 0) {
      // The device in flight hears of it; the others find the line closed.
      const std::string what = port_->error();
      Lose(what, in_flight_ ? current_ : nullptr);
      return;
    }
    if (r == 0) return;
    counters_.bytes_in += r;
    const bool stray = !in_flight_ || !current_;
    Seat* to = stray ? last_seat_ : current_;
    if (stray) {
      counters_.stray_bytes += r;
    } else {
      last_byte_at_ = Clock::now();
      ScanAnswer(buf, static_cast<std::size_t>(r));
    }
    // A turn given by the line (not a command its owner sent between turns).
    const bool turn_under_way = !stray && last_turn_ < seats_.size() &&
                                seats_[last_turn_].get() == to;
    if (to) to->device->process(buf, static_cast<unsigned int>(r));
    if (!IsOpen()) return;
    if (turn_under_way && !in_flight_) {
      // The turn ended with this answer: the next device's goes out now,
      // not after the owner's work on the round that ended.
      current_ = nullptr;
      if (pause_next_turn_)
        pause_next_turn_ = false;
      else if (seats_.size() > 1)
        GiveTurn(Clock::now(), to);
      if (!IsOpen()) return;
    }
    HoldInput(Clock::now());
    // A short read took all there was; the wait reports more.
    if (static_cast<std::size_t>(r) < sizeof buf) return;
  }
}
