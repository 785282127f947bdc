/*
 * Keeps health counters and a state for each device and publishes them to other threads. A
 * HealthTracker gathers events without locking and works out the state only when update() is
 * called, so a finished round shows in the state after the next update(). Copies of its result go
 * to the HealthBoard, whose mutex covers the list and the name index, and readers get whole copies
 * that health_json() can turn into text.
 */
#include "site/state/device_health.h"

#include "common/json_out.h"

namespace site {

const char* health_state_name(HealthState s) {
  switch (s) {
    case HealthState::Starting: return "starting";
    case HealthState::Answering: return "answering";
    case HealthState::Stalled: return "stalled";
    case HealthState::Stale: return "stale";
    case HealthState::LineLost: return "line lost";
  }
  return "starting";
}

std::string health_json(const DeviceHealth& h) {
  using norv::json_string;
  std::string o = "{\"name\":" + norv::json_string(h.name) + ",\"line\":" + norv::json_string(h.line) +
                  ",\"state\":" + norv::json_string(health_state_name(h.state)) +
                  ",\"last_good_round\":" +
                  (h.has_last_good ? norv::json_string(norv::iso_local_time(h.last_good)) : "null") +
                  ",\"round_period\":" + norv::json_number(h.round_period_s);
  const std::pair<const char*, long long> counts[] = {
      {"rounds", h.rounds},         {"commands", h.commands},     {"answers", h.answers},
      {"timeouts", h.timeouts},     {"bad_frames", h.bad_frames}, {"rtn_errors", h.rtn_errors},
      {"line_losses", h.line_losses}};
  for (const auto& c : counts) o += ",\"" + std::string(c.first) + "\":" + std::to_string(c.second);
  return o + "}";
}

HealthTracker::HealthTracker(std::string name, std::string line, int max_age_s)
    : max_age_s_(max_age_s) {
  h_.name = std::move(name);
  h_.line = std::move(line);
}

void HealthTracker::transport_error(TransportErrorKind kind) {
  // An RTN is counted from the answer itself (answer()); the other kinds
  // have no counter.
  if (kind == TransportErrorKind::Timeout) ++h_.timeouts;
  else if (kind == TransportErrorKind::Frame) ++h_.bad_frames;
}

void HealthTracker::round_completed(Mono mono, norv::WallClock::time_point wall) {
  // The period needs an earlier round to measure from, so the first one only sets the base. Rounds
  // ending at 10.0 s and 12.5 s on the steady clock give 2.5; the wall time is kept for display
  // only, so clock changes do not distort the period.
  if (has_mono_)
    h_.round_period_s = std::chrono::duration<double>(mono - last_good_mono_).count();
  has_mono_ = true;
  last_good_mono_ = mono;
  h_.has_last_good = true;
  h_.last_good = wall;
  ++h_.rounds;
}

void HealthTracker::update(Mono now, bool line_open, bool stalled) {
  // The order of the tests is the rule: a closed line hides a stall, and a stall hides old values.
  // Age counts only once a round has completed, and the limit itself still passes: with a maximum
  // of 15 s, exactly 15 s is Answering and anything longer is Stale.
  if (!line_open)
    h_.state = HealthState::LineLost;
  else if (stalled)
    h_.state = HealthState::Stalled;
  else if (has_mono_ && now - last_good_mono_ > std::chrono::seconds(max_age_s_))
    h_.state = HealthState::Stale;
  else if (has_mono_)
    h_.state = HealthState::Answering;
  else
    h_.state = HealthState::Starting;
}

void HealthBoard::reset(const std::vector<DeviceHealth>& all) {
  std::lock_guard<std::mutex> l(mu_);
  all_ = all;
  index_.clear();
  // index_ maps each name to its place in all_, so it has to be rebuilt whenever the list is
  // replaced.
  for (std::size_t i = 0; i < all_.size(); ++i) index_[all_[i].name] = i;
}

void HealthBoard::put(const DeviceHealth& h) {
  std::lock_guard<std::mutex> l(mu_);
  put_locked(h);
}

void HealthBoard::put_all(const std::vector<const DeviceHealth*>& list) {
  std::lock_guard<std::mutex> l(mu_);
  // The same devices in the same order as the board holds them: by place.
  bool same = list.size() == all_.size();
  for (std::size_t i = 0; same && i < list.size(); ++i) same = list[i]->name == all_[i].name;
  if (same) {
    for (std::size_t i = 0; i < list.size(); ++i) all_[i] = *list[i];
    return;
  }
  for (const DeviceHealth* h : list) put_locked(*h);
}

void HealthBoard::put_places(
    const std::vector<std::pair<std::size_t, const DeviceHealth*>>& list) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& p : list) {
    // A place may be out of date after a reset(), so the name is checked before the entry is
    // overwritten; otherwise another device's health would be replaced.
    if (p.first < all_.size() && all_[p.first].name == p.second->name)
      all_[p.first] = *p.second;
    else
      put_locked(*p.second);
  }
}

void HealthBoard::put_locked(const DeviceHealth& h) {
  // Assigned in place: the texts keep their storage, so a round adds no
  // allocation here.
  const auto it = index_.find(h.name);
  if (it == index_.end()) {
    // The size is read before the push_back, which makes it the place the new entry will get.
    index_[h.name] = all_.size();
    all_.push_back(h);
  } else {
    all_[it->second] = h;
  }
}

std::vector<DeviceHealth> HealthBoard::snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return all_;
}

}  // namespace site
