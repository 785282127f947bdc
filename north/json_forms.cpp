/*
 * Joins the site's state, news and control results into JSON text, with text values quoted by
 * norv::json_string. The forms nest: site_json holds one device_summary_json per device,
 * device_state_json extends that same summary with the record, and alarm_json serves both the
 * alarm lists and the news. Ages and staleness are judged against a time handed in by the caller,
 * so one document uses one instant throughout. Where a device has no record, small helpers write a
 * bare null, so the set of members does not change.
 */
#include "north/json_forms.h"

#include "common/json_out.h"
#include "record/record_fields.h"

namespace north {

using norv::json_number;
using norv::json_string;

namespace {

// Without a record t is not looked at, so a default time can never appear as if it were a real
// one.
std::string time_or_null(bool has, norv::WallClock::time_point t) {
  return has ? norv::json_string(norv::iso_local_time(t)) : std::string("null");
}

// site::record_age signals "no age" with a negative number; it becomes null, while an age of
// exactly 0 is still written as a number.
std::string age_or_null(const site::DeviceView& d, norv::WallClock::time_point now) {
  const double age = site::record_age(d, now);
  return age < 0 ? std::string("null") : norv::json_number(age);
}

}  // namespace

std::string device_summary_json(const site::DeviceView& d, int max_age,
                                norv::WallClock::time_point now) {
  // The text must end with this object's own closing brace, because device_state_json removes the
  // last character to add a member. New members belong before that brace.
  return "{\"name\":" + norv::json_string(d.name) + ",\"line\":" + norv::json_string(d.line) +
         ",\"address\":" + std::to_string(d.address) + ",\"data_id\":" +
         std::to_string(d.data_id) + ",\"device_type\":" + norv::json_string(d.device_type) +
         ",\"health\":" + site::health_json(d.health) +
         ",\"has_record\":" + (d.has_record ? "true" : "false") +
         ",\"record_time\":" + time_or_null(d.has_record, d.record_time) +
         ",\"age\":" + age_or_null(d, now) +
         ",\"stale\":" + (site::record_stale(d, max_age, now) ? "true" : "false") +
         ",\"from_cache\":" + (d.from_cache ? "true" : "false") +
         ",\"round\":" + std::to_string(d.round) +
         ",\"active_alarms\":" + std::to_string(d.alarms.size()) + "}";
}

namespace {

std::string record_or_null(const site::DeviceView& d) {
  std::string rec = "null";
  if (d.has_record) {
    // The rendered record is placed inside another object, so trailing line feeds and blanks are
    // trimmed; the empty() test keeps back() from being called on an empty string.
    rec = norv::render_json(d.record.data(), norv::RenderOptions{});
    while (!rec.empty() && (rec.back() == '\n' || rec.back() == ' ')) rec.pop_back();
  }
  return rec;
}

}  // namespace

std::string device_record_json(const site::DeviceView& d, int max_age,
                               norv::WallClock::time_point now) {
  const std::string rec = record_or_null(d);
  return "{\"device\":" + norv::json_string(d.name) +
         ",\"time\":" + time_or_null(d.has_record, d.record_time) +
         ",\"age\":" + age_or_null(d, now) +
         ",\"stale\":" + (site::record_stale(d, max_age, now) ? "true" : "false") +
         ",\"from_cache\":" + (d.from_cache ? "true" : "false") +
         ",\"round\":" + std::to_string(d.round) + ",\"record\":" + rec + "}";
}

std::string alarm_json(const site::ActiveAlarm& a) {
  return "{\"key\":" + norv::json_string(a.key) + ",\"signal_id\":" + norv::json_string(a.signal_id) +
         ",\"number\":" + std::to_string(a.number) + ",\"level\":" + std::to_string(a.level) +
         ",\"value\":" + norv::json_string(a.value) + ",\"name\":" + norv::json_string(a.name) +
         ",\"english\":" + norv::json_string(a.english) +
         ",\"since\":" + norv::json_string(norv::iso_local_time(a.since)) +
         ",\"since_unix\":" + norv::unix_time_text(a.since) + "}";
}

std::string alarms_json(const site::DeviceView& d) {
  std::string o = "[";
  for (std::size_t i = 0; i < d.alarms.size(); ++i) {
    // The comma goes before each element but the first, so no alarms give "[]" and two give
    // "[a,b]".
    if (i) o += ",";
    o += alarm_json(d.alarms[i]);
  }
  return o + "]";
}

// "time" is the moment of the answer, not that of the record. "count" and the array both come from
// d.alarms and so agree.
std::string device_alarms_json(const site::DeviceView& d, norv::WallClock::time_point now) {
  return "{\"device\":" + norv::json_string(d.name) + ",\"time\":" +
         norv::json_string(norv::iso_local_time(now)) + ",\"count\":" +
         std::to_string(d.alarms.size()) + ",\"alarms\":" + alarms_json(d) + "}";
}

std::string site_json(const site::SiteSnapshot& s) {
  std::string o = "{\"site\":" + norv::json_string(s.site) +
                  ",\"time\":" + norv::json_string(norv::iso_local_time(s.taken)) +
                  ",\"max_age\":" + std::to_string(s.max_age) + ",\"devices\":[";
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    if (i) o += ",";
    // s.taken serves as "now" for each device, so the ages can be compared with each other and
    // with the document's "time".
    o += device_summary_json(s.devices[i], s.max_age, s.taken);
  }
  return o + "]}";
}

std::string news_json(const site::News& n) {
  std::string o = "{\"seq\":" + std::to_string(n.seq) + ",\"event\":" +
                  norv::json_string(site::news_kind_name(n.kind));
  // Site news concerns the host as a whole, so it has no "device" member at all rather than an
  // empty one.
  if (n.kind != site::NewsKind::Site) o += ",\"device\":" + norv::json_string(n.device);
  o += ",\"time\":" + norv::json_string(norv::iso_local_time(n.time));
  switch (n.kind) {
    case site::NewsKind::Round: o += ",\"round\":" + std::to_string(n.round); break;
    // A cleared alarm is written with the same full form as a risen one, so a reader can match the
    // two by "key".
    case site::NewsKind::AlarmRose:
    case site::NewsKind::AlarmCleared: o += ",\"alarm\":" + alarm_json(n.alarm); break;
    case site::NewsKind::Health:
      o += ",\"state\":" + norv::json_string(site::health_state_name(n.state));
      break;
    case site::NewsKind::Site: o += ",\"text\":" + norv::json_string(n.text); break;
  }
  return o + "}";
}

std::string control_outcome_json(const site::ControlAsk& ask, const site::ControlOutcome& o) {
  // Result and output count only when the control ran to Done. Done with result 0 and no output
  // gives "result":0,"output":null; any other status gives null for both, so a 0 is never mistaken
  // for success.
  const bool ran = o.status == site::ControlStatus::Done;
  return "{\"device\":" + norv::json_string(ask.device) + ",\"code\":" + std::to_string(ask.code) +
         ",\"origin\":" + norv::json_string(ask.origin) +
         ",\"status\":" + norv::json_string(site::control_status_name(o.status)) +
         ",\"result\":" + (ran ? std::to_string(o.result) : std::string("null")) +
         ",\"output\":" + (ran && o.has_output ? std::to_string(o.output) : std::string("null")) +
         ",\"acknowledged\":" + (o.acknowledged ? "true" : "false") +
         ",\"error\":" + (o.error.empty() ? std::string("null") : norv::json_string(o.error)) + "}";
}

std::string device_state_json(const site::DeviceView& d, int max_age,
                              norv::WallClock::time_point now) {
  std::string o = device_summary_json(d, max_age, now);
  // Reopens the object: a summary ending in "active_alarms":2} loses its brace, then gains
  // ,"record":null} or the rendered record.
  o.pop_back();  // the summary's closing brace
  return o + ",\"record\":" + record_or_null(d) + "}";
}

}  // namespace north
