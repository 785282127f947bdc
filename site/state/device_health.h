#pragma once
// The health of each device of a site: its state, when its last good round
// ended, its round period and running counts of what happened on its line.
// The thread that drives the lines writes it; any thread (the northbound
// interfaces) reads a consistent snapshot.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock_text.h"
#include "host/transport_error.h"

namespace site {

enum class HealthState {
  Starting,   // no round completed yet, and the unit has not gone silent
  Answering,  // the last round completed within max_age
  Stalled,    // answer time-outs in a row: the unit is silent
  Stale,      // no good round for longer than max_age
  LineLost,   // the device's line is not open
};

// "starting", "answering", "stalled", "stale", "line lost".
const char* health_state_name(HealthState s);

struct DeviceHealth {
  std::string name;
  std::string line;
  HealthState state = HealthState::Starting;
  bool has_last_good = false;
  norv::WallClock::time_point last_good{};  // end of the last good round
  double round_period_s = 0;  // between the last two good rounds; 0 until there are two
  long long rounds = 0;       // good rounds
  long long commands = 0;
  long long answers = 0;      // answers taken (RTN 0 or not)
  long long timeouts = 0;
  long long bad_frames = 0;   // answers that were no good frame
  long long rtn_errors = 0;   // answers with an RTN other than 0
  long long line_losses = 0;  // times the device's line was lost
};

// {"name":..,"line":..,"state":..,"last_good_round":T|null,"round_period":S,
//  "rounds":N,"commands":N,"answers":N,"timeouts":N,"bad_frames":N,
//  "rtn_errors":N,"line_losses":N}
std::string health_json(const DeviceHealth& h);

// One device's health, kept up by the driving thread. Times come in from
// the caller, so the rules can be checked without waiting.
class HealthTracker {
 public:
  using Mono = std::chrono::steady_clock::time_point;

  HealthTracker(std::string name, std::string line, int max_age_s);

  void command() { ++h_.commands; }
  void answer(bool rtn_ok) {
    ++h_.answers;
    if (!rtn_ok) ++h_.rtn_errors;
  }
  // A transport error by its kind: time-outs and bad frames are counted.
  void transport_error(TransportErrorKind kind);
  void line_lost() { ++h_.line_losses; }
  void round_completed(Mono mono, norv::WallClock::time_point wall);
  // The state from what the line and the transport say now.
  void update(Mono now, bool line_open, bool stalled);

  const DeviceHealth& health() const { return h_; }

 private:
  DeviceHealth h_;
  int max_age_s_;
  bool has_mono_ = false;
  Mono last_good_mono_{};
};

// The site's devices' health, for readers on other threads.
class HealthBoard {
 public:
  // Replaces the whole set (a new site); in the given order.
  void reset(const std::vector<DeviceHealth>& all);
  // Stores one device's health (by name).
  void put(const DeviceHealth& h);
  // Stores several at once: a snapshot sees all of them or none.
  void put_all(const std::vector<const DeviceHealth*>& list);
  // Several devices by their place on the board (the order reset() was
  // given), in one go; a place that holds another device is put by name.
  void put_places(const std::vector<std::pair<std::size_t, const DeviceHealth*>>& list);
  // A copy of every device's health, all as of one moment.
  std::vector<DeviceHealth> snapshot() const;

 private:
  void put_locked(const DeviceHealth& h);

  mutable std::mutex mu_;
  std::vector<DeviceHealth> all_;
  std::map<std::string, std::size_t> index_;
};

}  // namespace site
