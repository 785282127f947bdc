/*
 * Holds what the site shows now, together with a numbered ring of recent news, for readers on
 * other threads. Writers change the snapshot or add news under one mutex and notify after
 * releasing it; readers get copies, so nothing they hold changes under them. A reader follows the
 * news by remembering the last number it saw, sleeping in wait_news() and fetching with
 * news_since(), which also tells how many items it missed.
 */
#include "site/state/site_state.h"

#include <algorithm>

namespace site {

const char* news_kind_name(NewsKind k) {
  switch (k) {
    case NewsKind::Round: return "round";
    case NewsKind::AlarmRose: return "alarm_rose";
    case NewsKind::AlarmCleared: return "alarm_cleared";
    case NewsKind::Health: return "health";
    case NewsKind::Site: return "site";
  }
  return "round";
}

double record_age(const DeviceView& d, norv::WallClock::time_point now) {
  // The -1 marks a missing record and cannot be confused with an age, because a record time ahead
  // of now is raised to 0.
  if (!d.has_record) return -1;
  const double age = std::chrono::duration<double>(now - d.record_time).count();
  return age < 0 ? 0 : age;
}

bool record_stale(const DeviceView& d, int max_age, norv::WallClock::time_point now) {
  // Tested separately because the -1 from record_age() would pass as fresh under any limit of 0 or
  // more.
  if (!d.has_record) return true;
  return record_age(d, now) > max_age;
}

// At least one slot is forced, since the ring size is used as a divisor.
SiteState::SiteState(std::size_t news_capacity) : ring_(std::max<std::size_t>(news_capacity, 1)) {}

void SiteState::reset(const std::string& site_name, int max_age, std::vector<DeviceView> devices) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A device that stays (same name and data id) keeps what it showed, so
    // a reload does not blank the outputs until the next round.
    for (DeviceView& d : devices) {
      for (const DeviceView& old : snap_.devices) {
        if (old.name != d.name || old.data_id != d.data_id) continue;
        d.has_record = old.has_record;
        d.from_cache = old.from_cache;
        d.record = old.record;
        d.record_time = old.record_time;
        d.alarms = old.alarms;
        // The version moves on although the record is the same, so a reader comparing versions
        // sees that the device's entry was replaced.
        d.version = old.version + 1;
        break;
      }
    }
    // Only the site's name, limit and devices are replaced. The news ring and its numbering carry
    // on, so a reader's remembered number stays valid across a reload.
    snap_.site = site_name;
    snap_.max_age = max_age;
    snap_.devices = std::move(devices);
  }
  cv_.notify_all();
}

void SiteState::add_news_locked(const News& n) {
  ++seq_;
  // Numbers start at 1 and slots at 0. With 4 slots, news 5 lands in slot 0 and overwrites news 1.
  News& slot = ring_[(seq_ - 1) % ring_.size()];
  // Assigned member by member: the slot's texts keep their storage.
  slot.seq = seq_;
  slot.kind = n.kind;
  slot.device = n.device;
  slot.time = n.time;
  slot.round = n.round;
  slot.alarm = n.alarm;
  slot.state = n.state;
  slot.text = n.text;
  snap_.news_seq = seq_;
}

void SiteState::add_news(const News& n) {
  {
    std::lock_guard<std::mutex> l(mu_);
    add_news_locked(n);
  }
  cv_.notify_all();
}

void SiteState::notify() { cv_.notify_all(); }

void SiteState::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool SiteState::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

SiteSnapshot SiteState::snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  SiteSnapshot s = snap_;
  // Stamped under the lock, so the time belongs to exactly the state that was copied.
  s.taken = norv::WallClock::now();
  return s;
}

bool SiteState::device(const std::string& name, DeviceView& out) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const DeviceView& d : snap_.devices)
    if (d.name == name) {
      out = d;
      return true;
    }
  return false;
}

std::vector<std::string> SiteState::device_names() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> names;
  for (const DeviceView& d : snap_.devices) names.push_back(d.name);
  return names;
}

std::string SiteState::site_name() const {
  std::lock_guard<std::mutex> l(mu_);
  return snap_.site;
}

int SiteState::max_age() const {
  std::lock_guard<std::mutex> l(mu_);
  return snap_.max_age;
}

std::uint64_t SiteState::last_seq() const {
  std::lock_guard<std::mutex> l(mu_);
  return seq_;
}

std::vector<News> SiteState::news_since(std::uint64_t after, std::size_t max,
                                        std::uint64_t& lost) const {
  std::lock_guard<std::mutex> l(mu_);
  lost = 0;
  std::vector<News> out;
  if (after >= seq_) return out;
  // The oldest news still held: with 4 slots and 10 as the last number it is 7. A reader that saw
  // 3 wants 4, so lost becomes 3 (4, 5 and 6) and it gets 7 to 10.
  const std::uint64_t oldest = seq_ >= ring_.size() ? seq_ - ring_.size() + 1 : 1;
  std::uint64_t from = after + 1;
  if (from < oldest) {
    lost = oldest - from;
    from = oldest;
  }
  // Items cut off by max are not counted as lost; asking again with the last number received
  // fetches them, as long as they have not been overwritten.
  for (std::uint64_t s = from; s <= seq_ && out.size() < max; ++s)
    out.push_back(ring_[(s - 1) % ring_.size()]);
  return out;
}

bool SiteState::wait_news(std::uint64_t after, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, timeout, [&] { return closed_ || seq_ > after; });
  // The result tells only whether newer news exists. It is false after a time-out or a close
  // without news, and true after a close that still leaves some unread, so a reader has to ask
  // closed() separately.
  return seq_ > after;
}

}  // namespace site
