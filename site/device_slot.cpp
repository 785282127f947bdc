// What a device reports, taken by its slot: records, history rows, alarm
// rules' outcomes, commands, answers and transport errors, each to the
// events file, the round's status, the health and link trackers and the
// news for the outputs.
#include "site/device_slot.h"

#include <algorithm>
#include <ctime>

#include "host/line.h"
#include "record/alarm_names.h"
#include "site/local_outputs.h"
#include "site/storage/event_log.h"
#include "site/storage/history_db.h"

namespace site {

namespace {

// ---------------------------------------------------------------- reports

void published(DeviceSlot& s, int data_id, const unsigned char* data, unsigned int len) {
  LocalOutputs& out = s.out;
  s.dirty = true;
  if (out.events_on()) {
    site::events::publish(out.event_text(), data_id, data, len);
    out.event(s, out.event_text());
  }
  if (!s.cache_path.empty() && !s.loading_cache) save_to_cache(s, data, len);
  s.status.record.assign(reinterpret_cast<const char*>(data), len);
  s.status.data_id = data_id;
  site::local_time_text(std::time(nullptr), s.status.time);
  s.status.from_cache = s.loading_cache;
  s.record_news = true;
  if (s.loading_cache) {
    s.link.cache_shown();
    return;
  }
  ++s.rounds;
  s.round_done = true;
  s.round_active = false;
  // The command line's controls go before the next round: the device takes
  // no turn from now until they have ended.
  if (s.rounds == 1 && !s.cli_controls.empty())
    s.line->HoldDevice(s.dev.get(), Mono::now() + std::chrono::hours(24 * 365));
  const site::Moment now = site::Moment::now();
  s.link.round_completed(now);
  s.health.round_completed(now.mono, now.wall);
  s.last_progress = now.mono;
}

void save_history(DeviceSlot& s, const unsigned char* data, unsigned int len) {
  // A cached record was history when it was polled: loading it again at
  // start is no new row.
  if (s.loading_cache) return;
  LocalOutputs& out = s.out;
  if (out.history())
    out.history()->submit(std::time(nullptr), s.cfg.data_id, data, len);
  else if (out.events_on()) {
    site::events::history(out.event_text(), s.cfg.data_id, len, -1);
    out.event(s, out.event_text());
  }
}

// An alarm rule's outcome: the events file, the alarm tracker (which tells
// a rise or a clear), the round's status, and the list of active alarms and
// the news the outputs that leave the site read.
void alarm(DeviceSlot& s, int level, const std::string& key, const std::string& signal_id,
           const std::string& value, const std::string& name, bool outcome,
           unsigned short number) {
  LocalOutputs& out = s.out;
  s.dirty = true;
  if (out.events_on()) {
    site::events::alarm(out.event_text(), level, key, signal_id, value, name, outcome, number);
    out.event(s, out.event_text());
  }
  const site::AlarmChange c = s.alarms.update(level, key, signal_id, value, name, outcome, number);
  if (c == site::AlarmChange::None) return;
  s.alarms_news = true;
  // The cached record's alarms were active when the host last ran: they
  // are known as active again, but rose then, not now, and are no news.
  const bool quiet = s.loading_cache;
  site::AlarmNews n;
  n.change = c;
  n.state = site::AlarmState{site::AlarmId{key, signal_id, number}, level, value, name, outcome};
  n.round = s.loading_cache ? 0 : s.rounds;
  const norv::WallClock::time_point now = norv::WallClock::now();
  n.clock = norv::clock_time_text(now);
  if (!quiet) s.status.changes.push_back(n);
  // The outputs' list of active alarms, in (key, signal ID, number) order,
  // and the news of the change.
  const site::AlarmId id{key, signal_id, number};
  auto it = std::find_if(s.active_alarms.begin(), s.active_alarms.end(), [&](const ActiveAlarm& a) {
    return !(site::AlarmId{a.key, a.signal_id, a.number} < id);
  });
  const bool found = it != s.active_alarms.end() && it->key == key &&
                     it->signal_id == signal_id && it->number == number;
  News news;
  news.device = s.cfg.name;
  news.time = now;
  if (c == site::AlarmChange::Rose) {
    ActiveAlarm a;
    a.key = key;
    a.signal_id = signal_id;
    a.number = number;
    a.level = level;
    a.value = value;
    a.name = name;
    a.english = norv::english_alarm_name(name);
    a.since = now;
    if (found) *it = a;
    else s.active_alarms.insert(it, a);
    news.kind = NewsKind::AlarmRose;
    news.alarm = a;
  } else {
    news.kind = NewsKind::AlarmCleared;
    if (found) {
      news.alarm = *it;
      s.active_alarms.erase(it);
    } else {
      news.alarm.key = key;
      news.alarm.signal_id = signal_id;
      news.alarm.number = number;
      news.alarm.name = name;
      news.alarm.english = norv::english_alarm_name(name);
    }
    news.alarm.level = level;
    news.alarm.value = value;
  }
  if (!quiet) s.news.push_back(std::move(news));
}

void command(DeviceSlot& s, unsigned char cid1, unsigned char cid2, const unsigned char* data,
             std::size_t n) {
  LocalOutputs& out = s.out;
  s.dirty = true;
  if (out.events_on()) {
    site::events::command(out.event_text(), cid1, cid2, data, n);
    out.event(s, out.event_text());
  }
  // The round's commands; a control's are not the round's.
  if (!s.control) ++s.status.commands;
  s.health.command();
  // A remote control's command is no round.
  if (!s.loading_cache && !s.control) s.round_active = true;
}

void answer(DeviceSlot& s, unsigned char cid1, unsigned char rtn, const unsigned char* info,
            std::size_t n) {
  LocalOutputs& out = s.out;
  s.dirty = true;
  if (out.events_on()) {
    site::events::answer(out.event_text(), cid1, rtn, info, n);
    out.event(s, out.event_text());
  }
  s.health.answer(rtn == 0);
}

void transport_error(DeviceSlot& s, TransportErrorKind kind, const std::string& detail) {
  s.dirty = true;
  s.out.event(s, site::events::error(kind, detail));
  s.health.transport_error(kind);
  const std::string text = transport_error_text(kind, detail);
  s.status.add_error(text);
  s.link.line_error(text);
}

}  // namespace

// ---------------------------------------------------------------- reload

bool same_device(const DeviceSlot& a, const LineConfig& la, const DeviceSlot& b,
                 const LineConfig& lb) {
  const DeviceConfig& x = a.cfg;
  const DeviceConfig& y = b.cfg;
  return la.name == lb.name && la.port == lb.port && la.kind == lb.kind &&
         la.tcp_host == lb.tcp_host && la.tcp_port == lb.tcp_port && la.baud == lb.baud &&
         la.parity == lb.parity && la.reopen_interval == lb.reopen_interval &&
         x.name == y.name && x.plugin == y.plugin && x.type == y.type &&
         x.address == y.address && x.data_id == y.data_id && x.config == y.config &&
         x.scenario == y.scenario && a.cache_path == b.cache_path &&
         a.link.max_age() == b.link.max_age();
}

void carry_state(DeviceSlot& from, DeviceSlot& to) {
  to.carried = true;
  to.health = from.health;
  to.link = from.link;
  to.link_told = from.link_told;
  to.alarms = from.alarms;
  to.active_alarms = from.active_alarms;
  to.alarms_news = true;
  to.status.record = from.status.record;
  to.status.data_id = from.status.data_id;
  to.record_news = !to.status.record.empty();
  to.rounds = from.rounds;
  to.told_state = from.told_state;
  to.state_told = from.state_told;
  to.cache_failed = from.cache_failed;
}

// ---------------------------------------------------------------- sink

bool SlotSink::OnSendSP(unsigned int, int data_id, const unsigned char* data, unsigned int len,
                        bool) {
  published(slot_, data_id, data, len);
  return true;
}
bool SlotSink::OnSaveHistory(unsigned int, const unsigned char* data, unsigned int len) {
  save_history(slot_, data, len);
  return true;
}
bool SlotSink::OnCheckThresholdBool(unsigned int, int level, const std::string& key,
                                    const std::string& signal_id, const std::string& value,
                                    const std::string& name, bool outcome,
                                    unsigned short number) {
  alarm(slot_, level, key, signal_id, value, name, outcome, number);
  return true;
}
// As in a single-device run: the checks are logged and answered "nothing
// to report".
bool SlotSink::OnCheckAOReport(unsigned int, const std::string& name, float value) {
  if (slot_.out.events_on()) slot_.out.event(slot_, site::events::ao_report(name, value));
  return false;
}
bool SlotSink::OnCheckThreshold(unsigned int, const std::string& name, const std::string& text,
                                float value, int flag) {
  if (slot_.out.events_on())
    slot_.out.event(slot_, site::events::threshold(name, text, value, flag));
  return true;
}
bool SlotSink::OnBatchCheckThreshold(unsigned int, const std::vector<rule_value>& rules) {
  if (slot_.out.events_on()) {
    site::events::batch(slot_.out.event_text(), rules);
    slot_.out.event(slot_, slot_.out.event_text());
  }
  return false;
}
void SlotSink::OnReset(unsigned int) {
  if (slot_.out.events_on()) {
    site::events::reset(slot_.out.event_text());
    slot_.out.event(slot_, slot_.out.event_text());
  }
}
void SlotSink::OnCommand(unsigned int, unsigned char cid1, unsigned char cid2,
                         const unsigned char* data, std::size_t n) {
  command(slot_, cid1, cid2, data, n);
}
void SlotSink::OnAnswer(unsigned int, unsigned char cid1, unsigned char rtn,
                        const unsigned char* info, std::size_t n) {
  answer(slot_, cid1, rtn, info, n);
}
void SlotSink::OnTransportError(unsigned int, TransportErrorKind kind,
                                const std::string& detail) {
  transport_error(slot_, kind, detail);
}

}  // namespace site
