/*
 * Turns the status and alarm bytes of a record into short words. module_state, ac_channel_alarms
 * and dc_alarms each read one record structure and return fresh values, so they share no changing
 * state and can be called in any order. Their word lists keep the order in which the bytes are
 * tested, and alarm_words joins such a list into one line.
 */
#include "record/unit_states.h"

#include <cstdio>

namespace norv {

namespace {

std::string hex_value(const char* what, unsigned v) {
  char buf[32];
  // The mask keeps the number to two hex digits, so 7 under "mode" gives "mode 0x07".
  std::snprintf(buf, sizeof buf, "%s 0x%02X", what, v & 0xFF);
  return buf;
}

// The list stays in order of first appearance, because a later duplicate is dropped.
void add_once(std::vector<std::string>& v, const std::string& w) {
  for (const auto& x : v)
    if (x == w) return;
  v.push_back(w);
}

}  // namespace

ModuleState module_state(const norv_rc_channel_t& m) {
  ModuleState s;
  // Status byte 0: 0 on, 1 off; byte 1: 0 not limiting, 1 limiting;
  // byte 2: 0 float charge, 1 equalise charge, 2 test.
  switch (m.status[0]) {
    case 0: s.power = "on"; break;
    case 1: s.power = "off"; break;
    default: s.power = hex_value("status", m.status[0]);
  }
  switch (m.status[2]) {
    case 0: s.charge = "float"; break;
    case 1: s.charge = "equalise"; break;
    case 2: s.charge = "test"; break;
    default: s.charge = hex_value("mode", m.status[2]);
  }
  s.limiting = m.status[1] == 1;
  // The module's alarm byte (0 no alarm, 1 fault) and the user-defined
  // alarm bytes that the device's module rules test.
  if (m.alarm == 1) add_once(s.alarms, "fault");
  else if (m.alarm != 0) add_once(s.alarms, hex_value("alarm", m.alarm));
  // A module with both alarm and this byte at 1 still lists "fault" once, because add_once drops
  // the second.
  if (m.p41_44[0] == 1) add_once(s.alarms, "fault");
  if (m.p41_44[1] == 1) add_once(s.alarms, "fan");
  if (m.p41_44[2] == 1) add_once(s.alarms, "over-temp");
  if (m.p41_44[3] == 0xE2) add_once(s.alarms, "no response");
  if (m.status[1] > 1) add_once(s.alarms, hex_value("limit", m.status[1]));
  return s;
}

std::vector<std::string> ac_channel_alarms(const norv_ac_channel_t& c) {
  struct Rule {
    int byte;
    unsigned char value;
    const char* word;
  };
  static const Rule kRules[] = {
      {0, 5, "breaker tripped"},   {2, 5, "surge arrester"},
      {3, 0xE1, "outage 1"},       {4, 0xE1, "outage 2"},
      {5, 0xE1, "outage 3"},       {6, 0xE3, "switch-over failed"},
      {7, 0xE2, "panel no response"},
  };
  std::vector<std::string> out;
  for (const Rule& r : kRules)
    if (c.p40_44[r.byte] == r.value) out.push_back(r.word);
  if (c.alarm[0] || c.alarm[1] || c.alarm[2] || c.alarm[3]) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "alarm %02x %02x %02x %02x", c.alarm[0], c.alarm[1],
                  c.alarm[2], c.alarm[3]);
    out.push_back(buf);
  }
  return out;
}

std::vector<std::string> dc_alarms(const norv_dc_t& d) {
  std::vector<std::string> out;
  if (d.alarm) out.push_back(hex_value("alarm", d.alarm));
  auto group = [&out](const uint8_t* bytes, unsigned count, unsigned cap, const char* what) {
    // The count comes from the record, so it is limited to the array's capacity before it bounds
    // the loop; otherwise a large count would read past the bytes.
    const unsigned n = count < cap ? count : cap;
    unsigned set = 0;
    for (unsigned i = 0; i < n; ++i)
      if (bytes[i]) ++set;
    if (set)
      out.push_back(std::to_string(set) + " of " + std::to_string(count) + " " + what);
  };
  group(d.alert_m, d.alert_m_count, norv_dc_t::ALERT_M_SIZE(), "group alarms");
  group(d.alert_p, d.alert_p_count, norv_dc_t::ALERT_P_SIZE(), "user alarms");
  return out;
}

std::string alarm_words(const std::vector<std::string>& words) {
  if (words.empty()) return "ok";
  std::string o;
  // The separator depends on the text so far, so "fault" and "fan" give "fault, fan" with no
  // leading comma.
  for (const auto& w : words) o += (o.empty() ? "" : ", ") + w;
  return o;
}

}  // namespace norv
