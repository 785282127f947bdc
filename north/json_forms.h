#pragma once
// The JSON forms of the site's state that every output which leaves the
// site uses (the HTTP API, the live stream, MQTT payloads), so a centre
// reading any of them sees the same members.
#include <string>

#include "site/state/control_desk.h"
#include "site/state/site_state.h"

namespace north {

// {"name":..,"line":..,"address":N,"data_id":N,"device_type":..,
//  "health":{..},"has_record":B,"record_time":ISO|null,"age":S|null,
//  "stale":B,"from_cache":B,"round":N,"active_alarms":N}
std::string device_summary_json(const site::DeviceView& d, int max_age,
                                norv::WallClock::time_point now);

// {"device":NAME,"time":ISO|null,"age":S|null,"stale":B,"from_cache":B,
//  "round":N,"record":{...}|null}; the record as norv-record --json prints
// it (same names and nesting).
std::string device_record_json(const site::DeviceView& d, int max_age,
                               norv::WallClock::time_point now);

// {"key":..,"signal_id":..,"number":N,"level":N,"value":..,"name":..,
//  "english":..,"since":ISO,"since_unix":T}
std::string alarm_json(const site::ActiveAlarm& a);
// [alarm_json, ...]
std::string alarms_json(const site::DeviceView& d);

// {"device":NAME,"time":ISO,"count":N,"alarms":[alarm_json,...]}
std::string device_alarms_json(const site::DeviceView& d, norv::WallClock::time_point now);

// {"site":NAME,"time":ISO,"devices":[device_summary_json,...]}
std::string site_json(const site::SiteSnapshot& s);

// One news item: {"seq":N,"event":"round"|"alarm_rose"|"alarm_cleared"|
// "health"|"site","device":NAME,"time":ISO, ...} with "round":N for a
// round, "alarm":{alarm_json} for alarm changes, "state":".." for health,
// "text":".." for site news.
std::string news_json(const site::News& n);

// The end of a remote control: {"device":NAME,"code":N,"origin":..,
//  "status":"done"|"unknown device"|"busy"|"timed out"|"stopped",
//  "result":N|null,"output":N|null,"acknowledged":B,"error":TEXT|null};
// result, output and acknowledged as the device and the unit gave them
// (null when the control did not run).
std::string control_outcome_json(const site::ControlAsk& ask, const site::ControlOutcome& o);
// A device's whole state in one document: device_summary_json's members
// followed by "record":{...}|null as device_record_json has it.
std::string device_state_json(const site::DeviceView& d, int max_age,
                              norv::WallClock::time_point now);

}  // namespace north
