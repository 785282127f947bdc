#include "site/config/config_check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "device/setting_text.h"
#include "common/edit_distance.h"

namespace site {

namespace {

enum class Kind {
  Bool,       // the device: text through atoi, not 0 is on
  Int,        // the device: text through atoi
  LineInt,    // the transport: text through atoi, or a JSON integer
  HostInt,    // the host's threshold level: text through atoi
  HostFloat,  // the host's threshold value: text through atof
  Text,       // text as it is
};

struct Key {
  const char* name;
  Kind kind;
};

const Key kAppKeys[] = {
    {"address", Kind::LineInt}, {"timeout_ms", Kind::LineInt}, {"has_ac", Kind::Bool},
    {"has_dc", Kind::Bool},     {"no_dc_number", Kind::Int},   {"has_a", Kind::Bool},
    {"has_b", Kind::Bool},      {"has_c", Kind::Bool},         {"dc_i_adjust", Kind::Int},
    {"b_mode", Kind::Int},
};

// Members of a thresholdSetting entry: the device's (alarm mode 3) and the
// host's.
const Key kEntryKeys[] = {
    {"SignalName", Kind::Text},   {"NMAlarmID", Kind::Text}, {"ID", Kind::Text},
    {"SignalNumber", Kind::Text}, {"AlarmLevel", Kind::HostInt}, {"Threshold", Kind::HostFloat},
};
const char* const kDeviceEntryKeys[] = {"SignalName", "NMAlarmID", "ID", "SignalNumber"};

// Signal IDs of the alarm rules that alarm mode 2 runs with the host's levels
// and thresholds.
const std::set<std::string> kMode2Ids = {"220600120010", "220600130010", "220600140010",
                                         "220600160010", "220600170010", "210600320010",
                                         "210600330010", "210600340010"};

// Those of them that compare with fixed limits (the AC voltage rules).
const std::set<std::string> kFixedLimitIds = {"220600120010", "220600130010", "220600140010"};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

template <std::size_t N>
const Key* find_key(const Key (&keys)[N], const std::string& name) {
  for (const Key& k : keys)
    if (name == k.name) return &k;
  return nullptr;
}

// "nothing reads this key", with the nearest known key when it is close.
template <std::size_t N>
std::string unknown(const std::string& path, const std::string& name, const Key (&keys)[N]) {
  std::string best;
  std::size_t best_d = 3;  // at most two edits away
  for (const Key& k : keys) {
    const std::size_t d = norv::edit_distance(name, k.name, true);
    if (d < best_d) {
      best_d = d;
      best = k.name;
    }
  }
  return path + ": nothing reads this key" +
         (best.empty() ? std::string() : " (did you mean " + quoted(best) + "?)");
}

const char* json_kind(const Json::Value& v) {
  if (v.isBool()) return "a JSON boolean";
  if (v.isNumeric()) return "a JSON number";
  if (v.isArray()) return "an array";
  if (v.isObject()) return "an object";
  return "text";
}

// True when the text starts as atoi reads a number: blanks, a sign, a digit.
bool leading_number(const std::string& t) {
  std::size_t i = 0;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  return i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]));
}

bool leading_decimal(const std::string& t) {
  char* end = nullptr;
  std::strtod(t.c_str(), &end);
  return end != t.c_str();
}

// What the device or host makes of a value that does not look like what it
// reads, or "" when the value is read as it looks.
std::string value_finding(const std::string& path, const Json::Value& v, Kind kind) {
  if (v.isNull()) return path + ": null counts as a missing key; the default is kept";
  if (kind == Kind::LineInt) {
    // The transport takes text through atoi and JSON integers as they are;
    // anything else leaves its default.
    if (v.isString()) {
      if (!leading_number(v.asString()))
        return path + ": " + quoted(v.asString()) + " has no leading number; it is read as 0";
      return std::string();
    }
    if (v.isNumeric()) return std::string();  // an integer is taken; others are refused
    return path + ": " + json_kind(v) + " is not read; the default is kept";
  }
  if (kind == Kind::Text) {
    if (v.isArray() || v.isObject())
      return path + ": " + json_kind(v) + " has no text; it is read as the empty text";
    return std::string();
  }
  // The device and the host read every other value as text: a number or a
  // boolean by the JSON library's text for it, an array or object as "".
  const std::string text = norv::setting_text(v);
  const bool is_float = kind == Kind::HostFloat;
  const double number = is_float ? std::atof(text.c_str()) : std::atoi(text.c_str());
  char buf[40];
  std::snprintf(buf, sizeof buf, is_float ? "%g" : "%.0f", number);
  std::string result = buf;
  if (kind == Kind::Bool) result += number != 0 ? " (on)" : " (off)";
  if (kind == Kind::HostInt && number == 0) result += " (rule off)";
  const bool has_number = is_float ? leading_decimal(text) : leading_number(text);
  if (v.isString()) {
    if (has_number) return std::string();
    return path + ": " + quoted(text) + " has no leading number; it is read as " + result;
  }
  if (v.isArray() || v.isObject())
    return path + ": " + json_kind(v) + " has no text; it is read as " + result;
  // A number or a boolean: harmless only where its text reads as it looks.
  const bool integral = v.isIntegral();
  if (kind != Kind::Bool && !v.isBool() && (integral || is_float)) return std::string();
  return path + ": " + json_kind(v) + " is read as the text " + quoted(text) + ", which is " +
         result + (kind == Kind::Bool ? "; write \"1\" (on) or \"0\" (off)"
                                      : "; write the number as text");
}

}  // namespace

std::vector<std::string> check_config(const Json::Value& config) {
  std::vector<std::string> out;
  if (!config.isObject()) return out;
  for (const std::string& top : config.getMemberNames())
    if (top != "appSetting" && top != "thresholdSetting") {
      static const Key kTop[] = {{"appSetting", Kind::Text}, {"thresholdSetting", Kind::Text}};
      out.push_back(unknown(top, top, kTop));
    }

  int b_mode = 1;
  const Json::Value& app = config["appSetting"];
  if (app.isObject()) {
    if (norv::setting_present(app, "b_mode")) b_mode = norv::setting_int(app["b_mode"]);
    for (const std::string& name : app.getMemberNames()) {
      const std::string path = "appSetting." + name;
      const Key* k = find_key(kAppKeys, name);
      if (!k) {
        out.push_back(unknown(path, name, kAppKeys));
        continue;
      }
      const std::string f = value_finding(path, app[name], k->kind);
      if (!f.empty()) out.push_back(f);
    }
  }

  const Json::Value& ts = config["thresholdSetting"];
  if (!ts.isObject()) return out;
  bool device_members = false;
  bool host_members = false;
  for (const std::string& id : ts.getMemberNames()) {
    const std::string path = "thresholdSetting." + id;
    const Json::Value& e = ts[id];
    if (!e.isObject()) {
      out.push_back(path + ": " + json_kind(e) + ", not an object; the entry is skipped");
      continue;
    }
    for (const std::string& name : e.getMemberNames()) {
      const Key* k = find_key(kEntryKeys, name);
      if (!k) {
        out.push_back(unknown(path + "." + name, name, kEntryKeys));
        continue;
      }
      const std::string f = value_finding(path + "." + name, e[name], k->kind);
      if (!f.empty()) out.push_back(f);
      const bool of_device = std::find_if(std::begin(kDeviceEntryKeys), std::end(kDeviceEntryKeys),
                                          [&name](const char* d) { return name == d; }) !=
                             std::end(kDeviceEntryKeys);
      (of_device ? device_members : host_members) = true;
    }
    const bool steers = e.isMember("AlarmLevel") || e.isMember("Threshold");
    if (b_mode == 2 && !kMode2Ids.count(id) && steers)
      out.push_back(path + ": no alarm rule of b_mode 2 has this signal ID");
    if (b_mode == 2 && kFixedLimitIds.count(id) && e.isMember("Threshold"))
      out.push_back(path + ".Threshold: this rule compares with a fixed limit; nothing reads "
                    "its threshold");
  }
  const std::string mode = std::to_string(b_mode);
  if (device_members && b_mode != 3)
    out.push_back("thresholdSetting: \"SignalName\", \"NMAlarmID\", \"ID\" and \"SignalNumber\" "
                  "are read only in b_mode 3, and b_mode is " + mode);
  if (host_members && b_mode != 2 && b_mode != 3)
    out.push_back("thresholdSetting: \"AlarmLevel\" and \"Threshold\" steer alarm rules only in "
                  "b_mode 2, and b_mode is " + mode);
  return out;
}

std::vector<std::string> device_config_warnings(const DeviceConfig& d, const std::string& site_file,
                                                const std::string& place) {
  std::vector<std::string> out;
  const std::string where =
      d.config_file.empty() ? site_file + ": " + place + ".config." : d.config_file + ": ";
  for (const std::string& w : check_config(d.config)) out.push_back("device " + d.name + ": " + where + w);
  return out;
}

}  // namespace site
