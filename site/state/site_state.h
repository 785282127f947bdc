#pragma once
// The site's state as every output that leaves the site reads it (HTTP,
// metrics, web page, MQTT): each device's latest record, its active alarms
// and its health, and a feed of news (rounds, alarm changes, health
// changes) in the order they happened.
//
// The thread that drives the lines is the only writer; it updates the
// state in place under a short lock after each turn of its loop, so a
// quiet round costs no heap allocation here once the texts have their
// storage. Readers on any thread take copies (snapshot(), device(),
// news_since()) and never hold the lock while they format or send.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock_text.h"
#include "record/norv_538_data.h"
#include "site/state/device_health.h"

namespace site {

// One active alarm of a device, as the alarm rules report it.
struct ActiveAlarm {
  std::string key;
  std::string signal_id;
  unsigned int number = 0;
  int level = 0;
  std::string value;     // the value text the rule reported
  std::string name;      // the device's own name text (Chinese)
  std::string english;   // the host's English name ("" when unknown)
  norv::WallClock::time_point since{};  // when it rose
};

// One device as the outputs see it.
struct DeviceView {
  std::string name;
  std::string line;
  int address = 0;
  std::uint32_t data_id = 0;
  std::string device_type;     // "norv_538"
  DeviceHealth health;
  bool has_record = false;     // false until a round completed or a cached record was loaded
  bool from_cache = false;     // the record is the cached one, no round completed yet
  std::array<unsigned char, kNorvRecordSize> record{};
  norv::WallClock::time_point record_time{};  // when the record was published
  long long round = 0;         // good rounds so far
  std::vector<ActiveAlarm> alarms;  // in (key, signal ID, number) order
  // Counts up whenever anything of this view changed.
  std::uint64_t version = 0;
};

// What a reader is told about. Alarm and health news carry what changed;
// a round's news carries the round number (the record is in the view).
enum class NewsKind { Round, AlarmRose, AlarmCleared, Health, Site };

// "round", "alarm_rose", "alarm_cleared", "health", "site".
const char* news_kind_name(NewsKind k);

struct News {
  std::uint64_t seq = 0;       // 1, 2, 3, ... over the life of the process
  NewsKind kind = NewsKind::Round;
  std::string device;          // empty for Site news
  norv::WallClock::time_point time{};
  long long round = 0;         // Round: the device's round number
  ActiveAlarm alarm;           // AlarmRose / AlarmCleared
  HealthState state = HealthState::Starting;  // Health: the new state
  std::string text;            // Site: what happened ("loaded", "reloaded", "stopping")
};

struct SiteSnapshot {
  std::string site;            // the site's name
  int max_age = 15;            // seconds after which a record is stale
  std::uint64_t news_seq = 0;  // the last news written when the copy was taken
  norv::WallClock::time_point taken{};
  std::vector<DeviceView> devices;  // in the site file's order
};

// A record is stale when there is none, or it is older than max_age.
bool record_stale(const DeviceView& d, int max_age, norv::WallClock::time_point now);
// Seconds since the record was published; negative when there is none.
double record_age(const DeviceView& d, norv::WallClock::time_point now);

class SiteState {
 public:
  explicit SiteState(std::size_t news_capacity = 4096);

  // --- the driving thread ---
  // A new site (start or SIGHUP): replaces every device. Views keep their
  // record when a device of the same name and data id stays.
  void reset(const std::string& site_name, int max_age, std::vector<DeviceView> devices);
  // Runs f(view) under the lock for the named device, bumping its version;
  // false when there is no such device. f must not block.
  template <typename F>
  bool update(std::size_t index, F&& f) {
    std::lock_guard<std::mutex> l(mu_);
    if (index >= snap_.devices.size()) return false;
    f(snap_.devices[index]);
    ++snap_.devices[index].version;
    return true;
  }
  // Appends news (its seq is set here) and wakes the readers waiting.
  void add_news(const News& n);
  // Several updates and news at once: readers see all of them or none.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }
  DeviceView& view_locked(std::size_t index) { return snap_.devices[index]; }
  void add_news_locked(const News& n);
  void notify();  // after add_news_locked, once the lock is released
  // Wakes every waiting reader for good (the host is stopping).
  void close();

  // --- any thread ---
  SiteSnapshot snapshot() const;
  // A copy of one device, by name; false when there is none.
  bool device(const std::string& name, DeviceView& out) const;
  std::vector<std::string> device_names() const;
  std::string site_name() const;
  int max_age() const;
  // News with seq > after, oldest first, at most max of them. lost is set to
  // the number of news that were after `after` but are no longer kept (the
  // reader fell behind by more than the capacity).
  std::vector<News> news_since(std::uint64_t after, std::size_t max, std::uint64_t& lost) const;
  std::uint64_t last_seq() const;
  // Waits until there is news after `after`, the state is closed or
  // timeout runs out. True when there is news.
  bool wait_news(std::uint64_t after, std::chrono::milliseconds timeout) const;
  bool closed() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SiteSnapshot snap_;
  std::vector<News> ring_;     // news_capacity entries, used as a ring
  std::uint64_t seq_ = 0;
  bool closed_ = false;
};

}  // namespace site
