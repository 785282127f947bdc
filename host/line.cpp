#include "host/line.h"

#include <algorithm>

#include "host/smd_spdevice.h"
#include "host/yd1363_frame.h"

constexpr std::chrono::milliseconds Line::kDefaultReopenInterval;

Line::Line(std::string name, std::unique_ptr<Port> port, int baud)
    : name_(std::move(name)), port_(std::move(port)), baud_(baud > 0 ? baud : 9600) {}

Line::~Line() {
  connecting_ = false;
  for (Entry& e : devices_) {
    e.device->EndCommand();
    e.device->line_ = nullptr;
  }
  devices_.clear();
  if (port_) port_->close();
}

void Line::SetReopenInterval(std::chrono::milliseconds interval) {
  reopen_interval_ = interval.count() > 0 ? interval : std::chrono::milliseconds(1);
}

void Line::AddDevice(SMDSPDevice* device) {
  if (!device || device->line_ == this) return;
  if (device->line_) device->line_->RemoveDevice(device);
  device->EndCommand();
  device->line_ = this;
  devices_.push_back(Entry{device, Clock::time_point{}, -1, {}, 0, {}, -1, 0, false});
  // Until the first turn, the turns start with the first device added.
  if (counters_.turns == 0) last_turn_ = devices_.size() - 1;
}

void Line::RemoveDevice(SMDSPDevice* device) {
  const auto it = std::find_if(devices_.begin(), devices_.end(),
                               [device](const Entry& e) { return e.device == device; });
  if (it == devices_.end()) return;
  const std::size_t index = static_cast<std::size_t>(it - devices_.begin());
  device->EndCommand();
  device->line_ = nullptr;
  devices_.erase(it);
  if (current_ == device) current_ = nullptr;
  if (last_device_ == device) last_device_ = nullptr;
  // The turns go on from where they were.
  if (index <= last_turn_ && last_turn_ > 0) --last_turn_;
}

void Line::HoldDevice(const SMDSPDevice* device, Clock::time_point until) {
  for (Entry& e : devices_)
    if (e.device == device) e.hold_until = until;
}

void Line::Nudge(const SMDSPDevice* device) {
  for (Entry& e : devices_)
    if (e.device == device) {
      e.refused_in_second = -1;
      e.ask_now = true;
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

SMDSPDevice* Line::InFlight() const {
  return current_ && current_->in_flight_ ? current_ : nullptr;
}

bool Line::MayTransmit(const SMDSPDevice* device) const {
  const SMDSPDevice* busy = InFlight();
  return busy == nullptr || busy == device;
}

void Line::CommandSent(SMDSPDevice* device, const unsigned char* command, std::size_t chars) {
  ++counters_.commands;
  scan_ = AnswerScan{};
  scan_.fresh = true;
  command_chars_ = chars;
  // FNV-1a of the command's characters.
  std::uint32_t key = 2166136261u;
  for (std::size_t i = 0; command && i < chars; ++i) key = (key ^ command[i]) * 16777619u;
  command_key_ = key;
  expected_chars_ = 0;
  for (const Entry& e : devices_)
    if (e.device == device)
      for (const auto& a : e.answer_chars)
        if (a.first == key) expected_chars_ = a.second;
  if (current_ && current_ != device && current_->in_flight_) ++counters_.overlaps;
  // A device that sends outside Service() (a control asked for by the
  // host) holds the line until its answer is in, as a turn does.
  current_ = device;
  last_device_ = device;
  int in_flight = 0;
  for (const Entry& e : devices_)
    if (e.device->in_flight_) ++in_flight;
  counters_.max_in_flight = std::max(counters_.max_in_flight, in_flight);
  HoldInput(Clock::now());
}

namespace {
// Characters of the shortest frame (SOI, the 12 header characters, the
// checksum, EOI) and of the part up to and including LENGTH.
constexpr int kMinFrameChars = 18;
constexpr int kHeadChars = 13;
// Characters at the end of an answer a serial line's hold leaves to be
// watched as they come.
constexpr int kWatchedTail = 2;
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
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
    if (scan_.pos >= kHeadChars - 4 && scan_.pos < kHeadChars)
      scan_.length[scan_.pos - (kHeadChars - 4)] = c;
    ++scan_.pos;
    if (scan_.pos == kHeadChars) {
      // LENGTH: a checksum digit, then LENID, the count of INFO characters.
      const int d1 = hex_digit(scan_.length[1]), d2 = hex_digit(scan_.length[2]),
                d3 = hex_digit(scan_.length[3]);
      scan_.total = (d1 < 0 || d2 < 0 || d3 < 0) ? -1
                                                 : kMinFrameChars + ((d1 << 8) | (d2 << 4) | d3);
    }
  }
}

void Line::RememberAnswer(int chars) {
  SMDSPDevice* d = InFlight();
  if (!d) return;
  for (Entry& e : devices_) {
    if (e.device != d) continue;
    for (auto& a : e.answer_chars)
      if (a.first == command_key_) {
        a.second = chars;
        return;
      }
    // A device sends a handful of different commands; a few more are kept
    // than it needs, the oldest given up.
    if (e.answer_chars.size() >= 32) e.answer_chars.erase(e.answer_chars.begin());
    e.answer_chars.emplace_back(command_key_, chars);
    return;
  }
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
  SMDSPDevice* d = InFlight();
  if (!d || !IsOpen()) {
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
  const Clock::time_point latest = d->AnswerDeadline() - std::chrono::milliseconds(2);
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

void Line::PortLost(const std::string& what) {
  error_ = what;
  if (!port_ || !port_->is_open()) return;
  port_->close();
  ++generation_;
  ++counters_.losses;
  if (current_) current_->EndCommand();
  current_ = nullptr;
  threshold_ = 1;
  timed_hold_ = false;
  hold_until_ = Clock::time_point::max();
  next_open_ = Clock::now() + reopen_interval_;
  if (hooks_.on_lost) hooks_.on_lost(what);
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
  if (!IsOpen()) {
    current_ = nullptr;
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
    if (current_->in_flight_) {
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
      if (current_ && current_->in_flight_) current_->CheckTimeout();
      if (!IsOpen()) return now;
      if (current_ && current_->in_flight_)
        return threshold_ > 1 ? std::min(hold_until_, current_->AnswerDeadline())
                              : current_->AnswerDeadline();
    }
    current_ = nullptr;
  }
  if (threshold_ > 1) ReleaseHold();
  return GiveTurn(now, false);
}

Line::Clock::time_point Line::GiveTurn(Clock::time_point now, bool skip_last) {
  // The turn goes round, starting after the device that had the last one.
  const std::size_t n = devices_.size();
  Clock::time_point wake = Clock::time_point::max();
  bool gate_closed = false;
  const long long second = n > 0 ? wall_second() : 0;
  const std::size_t asked = skip_last && n > 0 ? n - 1 : n;
  // The devices' own clock (local time, whole seconds), read once a turn
  // and only when a device has completed a round.
  boost::posix_time::ptime local_now;
  bool have_local = false;
  for (std::size_t k = 1; k <= asked; ++k) {
    const std::size_t i = (last_turn_ + k) % n;
    Entry& e = devices_[i];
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
    if (i < devices_.size() && devices_[i].device == d && d->in_flight_) {
      // Refused one second and taken the next, after the same round: that
      // second is where its gate opens.
      if (after > 0 && e.refused_after == after - 1 && e.gate_base == d->last_round_time)
        e.gate_seconds = static_cast<int>(after);
      e.refused_after = -1;
      e.rounds_since_probe = e.rounds_since_probe >= kGateProbeEvery ? 0 : e.rounds_since_probe + 1;
      e.refused_in_second = -1;
      current_ = d;
      last_device_ = d;
      last_turn_ = i;
      ++counters_.turns;
      // The first command's answer may be held back: the hold's end comes
      // first (an answer shorter than the last one is taken then).
      return threshold_ > 1 ? std::min(hold_until_, d->AnswerDeadline()) : d->AnswerDeadline();
    }
    if (n != devices_.size()) return now;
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
      const std::string what = port_->error();
      // The device in flight learns of it through its own failure path,
      // which closes the line.
      if (SMDSPDevice* d = InFlight())
        d->PortFailed(what);
      else
        PortLost(what);
      return;
    }
    if (r == 0) return;
    counters_.bytes_in += r;
    SMDSPDevice* to = InFlight();
    const bool stray = to == nullptr;
    if (!to) {
      counters_.stray_bytes += r;
      to = last_device_;
    } else {
      ScanAnswer(buf, static_cast<std::size_t>(r));
    }
    // A turn given by the line (not a command its owner sent between turns).
    const bool turn_under_way = !stray && to == current_ && last_turn_ < devices_.size() &&
                                devices_[last_turn_].device == to;
    if (to) to->Feed(buf, static_cast<unsigned int>(r));
    if (!IsOpen()) return;
    if (turn_under_way && !InFlight()) {
      // The turn ended with this answer: the next device's goes out now,
      // not after the owner's work on the round that ended.
      current_ = nullptr;
      if (pause_next_turn_)
        pause_next_turn_ = false;
      else if (devices_.size() > 1)
        GiveTurn(Clock::now(), true);
      if (!IsOpen()) return;
    }
    HoldInput(Clock::now());
    // A short read took all there was; the wait reports more.
    if (static_cast<std::size_t>(r) < sizeof buf) return;
  }
}
