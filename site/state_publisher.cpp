/*
 * Copies what the device slots hold to two places that readers use: the health board and the site
 * state. reset() rebuilds both from a whole site, and publish() then brings up to date just the
 * slots it is given, health board first, then the state under one hold of its lock. A slot's
 * record_news, alarms_news and news are consumed by publish(), so what they announce is passed on
 * once.
 */
#include "site/state_publisher.h"

#include <cstring>

#include "host/line.h"
#include "site/built_site.h"

namespace site {

void StatePublisher::reset(const Site& s) {
  std::vector<DeviceHealth> all;
  for (auto& d : s.devices) all.push_back(d->health.health());
  board_.reset(all);
  std::vector<DeviceView> views;
  for (auto& d : s.devices) {
    // Record, round and alarms stay at their defaults here; publish() fills them once the slot
    // announces them.
    DeviceView v;
    v.name = d->cfg.name;
    v.line = d->health.health().line;
    v.address = d->cfg.address;
    v.data_id = d->cfg.data_id;
    v.device_type = d->dev->DeviceType();
    v.health = d->health.health();
    views.push_back(std::move(v));
  }
  state_.reset(s.cfg.name, s.cfg.max_age, std::move(views));
}

void StatePublisher::site_news(const char* text) {
  News n;
  n.kind = NewsKind::Site;
  n.time = norv::WallClock::now();
  n.text = text;
  state_.add_news(n);
}

void StatePublisher::publish(const std::vector<DeviceSlot*>& looked_at) {
  board_places_.clear();
  // The list is a member, so clear() keeps its storage for the next turn. It holds pointers into
  // the slots, not copies.
  for (DeviceSlot* s : looked_at) board_places_.emplace_back(s->index, &s->health.health());
  board_.put_places(board_places_);
  // The state the outputs read.
  bool told = false;
  {
    auto lock = state_.lock();
    for (DeviceSlot* s : looked_at) {
      // The index is not checked here, so a slot must belong to the site last given to reset().
      DeviceView& v = state_.view_locked(s->index);
      v.health = s->health.health();
      if (s->record_news && s->status.record.size() == v.record.size()) {
        // One block copy (a copy from char to unsigned char element by
        // element was most of a turn's work).
        std::memcpy(v.record.data(), s->status.record.data(), v.record.size());
        v.has_record = true;
        // A record that is there before any good round can only have come from the cache.
        v.from_cache = s->rounds == 0;
        v.record_time = norv::WallClock::now();
        v.round = s->rounds;
      }
      s->record_news = false;
      if (s->alarms_news) v.alarms = s->active_alarms;
      s->alarms_news = false;
      // update() counts the version itself; view_locked() does not, so it is done by hand.
      ++v.version;
      // A slot that was never told sends its state even if that is the starting one; after that,
      // news goes out when the state differs from the last one told.
      if (!s->state_told || s->told_state != v.health.state) {
        News n;
        n.kind = NewsKind::Health;
        n.device = s->cfg.name;
        n.time = norv::WallClock::now();
        n.state = v.health.state;
        s->news.push_back(std::move(n));
        s->told_state = v.health.state;
        s->state_told = true;
      }
      for (const News& n : s->news) state_.add_news_locked(n);
      told = told || !s->news.empty();
      s->news.clear();
    }
  }
  // One wake-up for the whole turn, after the block has released the lock, so that woken readers
  // do not run into it.
  if (told) state_.notify();
}

ShownDevice shown_device(const DeviceSlot& s, const Site& site) {
  ShownDevice v;
  v.name = s.cfg.name;
  v.line = s.line->name();
  for (const auto& l : site.lines)
    if (l->line.get() == s.line) v.line_text = l->text;
  v.device_type = s.dev->DeviceType();
  v.address = s.cfg.address;
  v.data_id = s.cfg.data_id;
  v.line_open = s.line->IsOpen();
  v.health = s.health.health();
  v.link = s.link.status(site::Moment::now());
  return v;
}

std::vector<ShownDevice> shown_devices(const Site* site) {
  std::vector<ShownDevice> all;
  if (!site) return all;
  for (const auto& d : site->devices) all.push_back(shown_device(*d, *site));
  return all;
}

}  // namespace site
