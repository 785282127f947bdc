/*
 * Turns a JSON site description into a SiteConfig of lines and their devices, refusing it with one
 * line of text at the first problem found. Text from a file is parsed into a JSON tree and
 * command-line settings are built as one, so both pass through check_document and meet the same
 * rules. From there parse_root walks down through parse_line and parse_device, whose helpers stop
 * the walk by throwing from json_fail with the key path and the value at fault. A second walk,
 * note_places, relies on the shape the first one proved and records where keys stand in the text.
 * The caller's SiteConfig is replaced only after both walks have succeeded.
 */
#include "site/config/site_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>

#include "host/line_speeds.h"
#include "sim/scenario.h"
#include "common/json_read.h"
#include "site/config/site_file_parts.h"

namespace site {

// These are the words parse_parity accepts, and single_device_site writes them into its document
// to be read back there, so the two must change together. The return after the switch serves a
// value outside the enumeration.
const char* parity_name(Parity p) {
  switch (p) {
    case Parity::None: return "none";
    case Parity::Even: return "even";
    case Parity::Odd: return "odd";
  }
  return "none";
}

namespace site_file_parts {

namespace fs = std::filesystem;

// Works on the text of the path alone: the file need not exist and no link is followed. Base
// "/etc/site" with "../lib/a.so" gives "/etc/lib/a.so". With an empty base_dir a relative path
// stays relative to the working directory.
std::string resolve(const std::string& base_dir, const std::string& p) {
  const fs::path path(p);
  if (path.is_absolute() || base_dir.empty()) return path.lexically_normal().string();
  return (fs::path(base_dir) / path).lexically_normal().string();
}

// An absent key gives an empty string, which parse_root relies on when it compares two optional
// paths.
std::string read_path_or(const Json::Value& obj, const std::string& path, const char* key,
                         const std::string& base_dir) {
  const Json::Value* v = norv::member(obj, key);
  return v ? resolve(base_dir, norv::read_text(*v, norv::key_path(path, key), true)) : std::string();
}

}  // namespace site_file_parts

namespace {

namespace fs = std::filesystem;
using site_file_parts::parse_http;
using site_file_parts::parse_mqtt;
using site_file_parts::read_path_or;
using site_file_parts::resolve;

// Upper bound of the reopen, retry and age settings, in seconds: 31,536,000.
constexpr long long kMaxSeconds = 365LL * 24 * 3600;  // a year
constexpr long long kMaxKeepDays = 100LL * 365;
constexpr std::size_t kMaxNameLength = 64;

using norv::check_keys;
using norv::expect_object;
using norv::in_quotes;
using norv::index_path;
using norv::json_fail;
using norv::json_type_name;
using norv::key_path;
using norv::member;
using norv::read_bool;
using norv::read_int;
using norv::read_int_or;
using norv::read_text;
using norv::required;

// A site, line or device name: it becomes part of topics, labels and file
// names, so only [A-Za-z0-9_.-].
std::string read_name(const Json::Value& v, const std::string& path) {
  const std::string s = read_text(v, path, true);
  for (char c : s) {
    // The ranges are spelled out so that the result does not depend on the locale; each byte of a
    // non-ASCII UTF-8 letter is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok)
      json_fail(path, in_quotes(s) + ": a name may hold only letters A-Z a-z, digits and _ . -", &v);
  }
  // Only ASCII is left at this point, so the size in bytes is also the number of characters the
  // message speaks of.
  if (s.size() > kMaxNameLength)
    json_fail(path, "a name may have at most " + std::to_string(kMaxNameLength) + " characters", &v);
  // Both pass the character check above, but as a path component they would mean a directory.
  if (s == "." || s == "..") json_fail(path, in_quotes(s) + " is not a name", &v);
  return s;
}

// Guards atoi, which by itself would take leading blanks, a sign or trailing characters. Empty
// text is not a number.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decides the line's kind from the start of the text: "sim:", then "tcp:", and otherwise an
// absolute path. Later checks on parity, scenarios and duplicate ports depend on the kind, so this
// must run before them.
void parse_port(const Json::Value& v, const std::string& path, LineConfig& line) {
  const std::string s = read_text(v, path, true);
  const std::string forms = " (expected a serial device path such as /dev/ttyUSB0, tcp:HOST:PORT or sim:)";
  line.port = s;
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  if (s.rfind("sim:", 0) == 0) {
    if (s != "sim:") json_fail(path, in_quotes(s) + ": a simulated line is written \"sim:\", nothing after it", &v);
    line.kind = LineKind::Sim;
    return;
  }
  if (s.rfind("tcp:", 0) == 0) {
    const std::string rest = s.substr(4);
    // The last colon separates the port, so an IPv6 host may hold colons itself: "tcp:[::1]:4001"
    // gives host "[::1]" and port "4001", and the brackets are then removed to leave "::1".
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) json_fail(path, in_quotes(s) + ": no PORT (expected tcp:HOST:PORT)", &v);
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty()) json_fail(path, in_quotes(s) + ": no HOST (expected tcp:HOST:PORT)", &v);
    // At most five digits keeps the value well inside int before atoi sees it. "080" is accepted
    // and becomes 80, while "000080" is refused for its length.
    if (!all_digits(port) || port.size() > 5 || std::atoi(port.c_str()) < 1 ||
        std::atoi(port.c_str()) > 65535)
      json_fail(path, in_quotes(s) + ": PORT must be a number 1..65535", &v);
    line.kind = LineKind::Tcp;
    line.tcp_host = host;
    line.tcp_port = std::atoi(port.c_str());
    return;
  }
  // "sim" is the command line's spelling; single_device_site rewrites it to "sim:" before its
  // document gets here.
  if (s == "sim") json_fail(path, "\"sim\": a simulated line is written \"sim:\"", &v);
  // Relative device paths are refused, so a line's port never depends on the working directory or
  // the site's folder. front() needs s to be non-empty.
  if (s.front() != '/') json_fail(path, in_quotes(s) + ": not a port" + forms, &v);
  line.kind = LineKind::Serial;
}

// The comparison is case-sensitive. No return follows json_fail because it throws.
Parity parse_parity(const Json::Value& v, const std::string& path) {
  const std::string s = read_text(v, path, false);
  if (s == "none") return Parity::None;
  if (s == "even") return Parity::Even;
  if (s == "odd") return Parity::Odd;
  json_fail(path, "must be \"none\", \"even\" or \"odd\", got " + in_quotes(s), &v);
}

// One of the line speeds (host/line_speeds.h), as a JSON integer.
int parse_baud(const Json::Value& v, const std::string& path) {
  const std::string want = "must be one of " + line_speeds_text(", ");
  // The stored type is tested because JsonCpp's isInt() also accepts a real with a whole value;
  // 9600.0 is refused here.
  if (v.type() != Json::intValue && v.type() != Json::uintValue)
    json_fail(path, want + ", got " + json_type_name(v), &v);
  // isInt() also keeps a number too large for int away from asInt(), which would throw an
  // exception of its own.
  if (v.isInt() && is_line_speed(v.asInt())) return v.asInt();
  // A negative number is not a UInt64, so it is printed through asInt64; values above the signed
  // range take the unsigned way.
  json_fail(path, want + ", got " + (v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64())), &v);
}

// A problem inside a device configuration: the key path within it.
struct ConfigProblem {
  // Relative to the configuration, such as "appSetting.address"; empty when the configuration
  // itself is the problem. The caller puts its own place in front.
  std::string path;
  std::string what;
  // Points into the tree being checked, so it may be used only while that tree is alive and
  // unchanged.
  const Json::Value* where = nullptr;
};

// A device configuration is an object whose "appSetting" and
// "thresholdSetting", where present, are objects (as smd-host --config takes
// it). The site file's address is the one the transport uses; a different
// "address" in the configuration would be silently overridden, so it is
// refused. Returns false with the problem.
bool check_config(const Json::Value& c, int address, ConfigProblem& p) {
  if (!c.isObject()) {
    p = {"", std::string("must be an object, got ") + json_type_name(c), &c};
    return false;
  }
  // A null section passes as if it were absent; device_settings later puts an object in place of a
  // null "appSetting".
  for (const char* key : {"appSetting", "thresholdSetting"}) {
    const Json::Value* m = member(c, key);
    if (m && !m->isNull() && !m->isObject()) {
      p = {key, std::string("must be an object, got ") + json_type_name(*m), m};
      return false;
    }
  }
  const Json::Value* app = member(c, "appSetting");
  const Json::Value* adr = app && app->isObject() ? member(*app, "address") : nullptr;
  if (adr && !adr->isNull()) {
    // -1 stands for a value that is neither text nor an int. Device addresses are 0..255, so it
    // matches none and the key is refused. For address 5, both "5" and 5 pass.
    int x = -1;
    if (adr->isString()) x = std::atoi(adr->asCString());
    else if (adr->isInt()) x = adr->asInt();
    if (x != address) {
      p = {"appSetting.address",
           "differs from the device's \"address\" " + std::to_string(address) +
               " (the site file's address is the one used; remove this key)",
           adr};
      return false;
    }
  }
  return true;
}

// The line of every "appSetting" key of a configuration whose text is text.
void note_setting_lines(const Json::Value& config, const std::string& text, DeviceConfig& d) {
  // Offsets mean something only in the text the tree was parsed from, so config and text must
  // belong together. Without text, as for a command-line device, the map is left empty.
  d.setting_lines.clear();
  if (text.empty() || !config.isObject()) return;
  const Json::Value* app = member(config, "appSetting");
  if (!app || !app->isObject()) return;
  for (auto it = app->begin(); it != app->end(); ++it)
    d.setting_lines[it.name()] = norv::line_of_offset(text, it->getOffsetStart());
}

// Needs d.address already set, since check_config compares against it. Problems are attached to
// at_value, the "config_file" value in the site file, because the key path and line reported by
// the caller refer to that document.
void load_config_file(const std::string& file, const std::string& path, const Json::Value& at_value,
                      DeviceConfig& d) {
  std::string text, err;
  if (!norv::read_text_file(file, text, err)) json_fail(path, err, &at_value);
  Json::Value c;
  if (!norv::parse_json_text(text, file, norv::JsonDialect::Configuration, c, err)) json_fail(path, err, &at_value);
  ConfigProblem p;
  if (!check_config(c, d.address, p)) {
    // The place inside the configuration file goes into the message itself, for example
    // "dev.json:12: appSetting.address: differs from ...", as its offsets cannot be looked up in
    // the site file's text.
    const std::string place = file + ":" + std::to_string(norv::line_of_offset(text, p.where->getOffsetStart()));
    json_fail(path, place + ": " + (p.path.empty() ? "the configuration " : p.path + ": ") + p.what,
         &at_value);
  }
  // Must come before the swap below, which takes the contents out of c.
  note_setting_lines(c, text, d);
  d.settings_origin = file;
  // An empty key says that the settings start at the top of their own file, not below a key of the
  // site file.
  d.settings_key.clear();
  d.config.swap(c);
  // A non-empty config_file also tells note_places to leave the origin and setting lines recorded
  // here alone.
  d.config_file = file;
}

// A built-in scenario's name, or a scenario file (taken from the site's
// folder), read without waiting on a FIFO and checked as the simulator would.
void parse_scenario_ref(const Json::Value& v, const std::string& path, const std::string& base_dir,
                        DeviceConfig& d) {
  // The parsed scenario sc serves only as a check and is dropped; the device keeps the built-in
  // name or the resolved path.
  const std::string s = read_text(v, path, true);
  norvsim::Scenario sc;
  std::string err;
  // Built-in names are tried first, so a file in the site's folder with the same name is not
  // reached by that bare name.
  if (const char* text = norvsim::builtin_scenario_text(s)) {
    if (!norvsim::parse_scenario(text, "built-in scenario " + s, sc, err)) json_fail(path, err, &v);
    d.scenario = s;
    return;
  }
  const std::string file = resolve(base_dir, s);
  // With an error_code, exists() returns false instead of throwing when the path cannot be
  // examined, so that case is reported as a missing file too.
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    std::string names;
    for (const norvsim::BuiltinScenario& b : norvsim::builtin_scenarios())
      names += std::string(names.empty() ? "" : ", ") + b.name;
    json_fail(path, in_quotes(s) + " is neither a built-in scenario (" + names + ") nor a file (" + file + ")", &v);
  }
  std::string text;
  if (!norv::read_text_file(file, text, err)) json_fail(path, err, &v);
  if (!norvsim::parse_scenario(text, file, sc, err)) json_fail(path, err, &v);
  d.scenario = file;
}

// The order matters: the line's kind must be known for the scenario check, and the address must be
// read before either form of configuration is checked against it.
void parse_device(const Json::Value& v, const std::string& path, const LineConfig& line,
                  const std::string& base_dir, DeviceConfig& d) {
  expect_object(v, path);
  check_keys(v, path, {"name", "plugin", "type", "address", "data_id", "config", "config_file",
                       "scenario"});
  d.name = read_name(required(v, path, "name"), key_path(path, "name"));
  d.plugin = read_path_or(v, path, "plugin", base_dir);
  if (const Json::Value* t = member(v, "type")) d.type = read_text(*t, key_path(path, "type"), true);
  d.address = static_cast<int>(read_int(required(v, path, "address"), key_path(path, "address"), 0, 255));
  if (const Json::Value* id = member(v, "data_id"))
    d.data_id = static_cast<std::uint32_t>(read_int(*id, key_path(path, "data_id"), 0, 4294967295LL));
  const Json::Value* config = member(v, "config");
  const Json::Value* config_file = member(v, "config_file");
  // Both keys together are refused so that neither silently wins over the other.
  if (config && config_file)
    json_fail(key_path(path, "config_file"), "give either \"config\" or \"config_file\", not both", config_file);
  if (config) {
    ConfigProblem p;
    if (!check_config(*config, d.address, p)) {
      const std::string cpath = key_path(path, "config");
      // The problem's path is put below the device's, giving for example
      // lines[0].devices[0].config.appSetting.address.
      json_fail(p.path.empty() ? cpath : key_path(cpath, p.path), p.what, p.where);
    }
    d.config = *config;
  } else if (config_file) {
    const std::string file = resolve(base_dir, read_text(*config_file, key_path(path, "config_file"), true));
    load_config_file(file, key_path(path, "config_file"), *config_file, d);
  }
  if (const Json::Value* sc = member(v, "scenario")) {
    if (line.kind != LineKind::Sim)
      json_fail(key_path(path, "scenario"), "only a device on a \"sim:\" line has a scenario", sc);
    parse_scenario_ref(*sc, key_path(path, "scenario"), base_dir, d);
  }
}

void parse_line(const Json::Value& v, const std::string& path, const std::string& base_dir,
                LineConfig& line) {
  expect_object(v, path);
  check_keys(v, path, {"name", "port", "baud", "parity", "reopen_interval", "devices"});
  line.name = read_name(required(v, path, "name"), key_path(path, "name"));
  parse_port(required(v, path, "port"), key_path(path, "port"), line);
  if (const Json::Value* b = member(v, "baud")) line.baud = parse_baud(*b, key_path(path, "baud"));
  if (const Json::Value* p = member(v, "parity")) {
    line.parity = parse_parity(*p, key_path(path, "parity"));
    // An explicit "none" is accepted on every kind of line, since it asks for nothing the line
    // cannot do.
    if (line.kind != LineKind::Serial && line.parity != Parity::None)
      json_fail(key_path(path, "parity"),
           "only a serial device line has a parity (a device server sets its own)", p);
  }
  // The value already in line is passed as the fallback, so the default lives in LineConfig alone.
  line.reopen_interval = read_int_or(v, path, "reopen_interval", 1, kMaxSeconds, line.reopen_interval);
  const Json::Value& devs = required(v, path, "devices");
  const std::string dpath = key_path(path, "devices");
  if (!devs.isArray()) json_fail(dpath, std::string("must be an array, got ") + json_type_name(devs), &devs);
  if (devs.empty()) json_fail(dpath, "must list at least one device", &devs);
  // Maps each address to the index of the device that took it, for the message. It is local to one
  // line: address 1 may appear on two lines, but not twice on the same one.
  std::map<int, Json::ArrayIndex> addresses;
  for (Json::ArrayIndex i = 0; i < devs.size(); ++i) {
    DeviceConfig d;
    parse_device(devs[i], index_path(dpath, i), line, base_dir, d);
    const auto seen = addresses.find(d.address);
    if (seen != addresses.end())
      json_fail(key_path(index_path(dpath, i), "address"),
           std::to_string(d.address) + " is already the address of " + index_path(dpath, seen->second) +
               " on this line",
           &devs[i]["address"]);
    addresses[d.address] = i;
    line.devices.push_back(std::move(d));
  }
}

// What makes two lines the same line: the serial device's path, or the
// device server's host and port number (tcp:h:80 and tcp:h:080 are one).
std::string port_key(const LineConfig& line) {
  if (line.kind == LineKind::Tcp) {
    // Host names do not depend on case, so the key is folded on a copy and tcp_host keeps its
    // spelling. Host "Gw" with port 4001 gives "tcp:gw:4001".
    std::string host = line.tcp_host;
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return "tcp:" + host + ":" + std::to_string(line.tcp_port);
  }
  // Normalizing makes "/dev//ttyUSB0" and "/dev/./ttyUSB0" the same key.
  return fs::path(line.port).lexically_normal().string();
}

// Fills s as it goes, so s may be half filled when a problem is thrown; the caller must then
// discard it.
void parse_root(const Json::Value& root, const std::string& base_dir, SiteConfig& s) {
  if (!root.isObject())
    json_fail("", std::string("the site file must be a JSON object, got ") + json_type_name(root), &root);
  check_keys(root, "", {"site", "history", "cache_dir", "events", "max_age", "retry_interval",
                        "cache_max_age", "history_keep_days", "lines", "http", "mqtt"});
  s.name = read_name(required(root, "", "site"), "site");
  s.history = read_path_or(root, "", "history", base_dir);
  s.cache_dir = read_path_or(root, "", "cache_dir", base_dir);
  s.events = read_path_or(root, "", "events", base_dir);
  // Both paths are already resolved, so "a.db" and "./a.db" count as the same file. Two absent
  // keys are both empty and must not be taken for a clash.
  if (!s.history.empty() && s.history == s.events)
    json_fail("events", "is the same file as \"history\"", member(root, "events"));
  s.max_age = read_int_or(root, "", "max_age", 1, kMaxSeconds, s.max_age);
  s.retry_interval = read_int_or(root, "", "retry_interval", 1, kMaxSeconds, s.retry_interval);
  // The lower bound is 1 here, whereas the command line's cache_max_age also takes 0 for a cache
  // of any age.
  s.cache_max_age = read_int_or(root, "", "cache_max_age", 1, kMaxSeconds, s.cache_max_age);
  s.history_keep_days = read_int_or(root, "", "history_keep_days", 0, kMaxKeepDays, s.history_keep_days);
  if (const Json::Value* h = member(root, "http")) parse_http(*h, "http", base_dir, s.http);
  if (const Json::Value* m = member(root, "mqtt")) parse_mqtt(*m, "mqtt", base_dir, s.mqtt);

  const Json::Value& lines = required(root, "", "lines");
  if (!lines.isArray()) json_fail("lines", std::string("must be an array, got ") + json_type_name(lines), &lines);
  if (lines.empty()) json_fail("lines", "must list at least one line", &lines);
  // Each map holds the path of the first user of a name or port, so that the message can point at
  // it. They span the whole site: a device name may not be repeated even on another line.
  std::map<std::string, std::string> line_names, device_names, ports;
  // The history is kept by data id: two devices with one data id would mix
  // their rows.
  std::map<std::uint32_t, std::string> data_ids;
  for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
    const std::string path = index_path("lines", i);
    LineConfig line;
    parse_line(lines[i], path, base_dir, line);
    const auto ln = line_names.find(line.name);
    if (ln != line_names.end())
      json_fail(key_path(path, "name"), in_quotes(line.name) + " is already the name of " + ln->second,
           &lines[i]["name"]);
    line_names[line.name] = path;
    // Simulated lines all have the port "sim:", so comparing them would limit a site to one.
    if (line.kind != LineKind::Sim) {
      const std::string key = port_key(line);
      const auto p = ports.find(key);
      if (p != ports.end())
        json_fail(key_path(path, "port"), in_quotes(line.port) + " is already the port of " + p->second,
             &lines[i]["port"]);
      ports[key] = path;
    }
    for (std::size_t j = 0; j < line.devices.size(); ++j) {
      const std::string dpath = index_path(key_path(path, "devices"), j);
      const std::string& name = line.devices[j].name;
      const auto dn = device_names.find(name);
      if (dn != device_names.end())
        json_fail(key_path(dpath, "name"), in_quotes(name) + " is already the name of " + dn->second,
             &lines[i]["devices"][static_cast<Json::ArrayIndex>(j)]["name"]);
      device_names[name] = dpath;
      // The default takes part as well: if two devices both leave out "data_id", the second is
      // refused and the message adds "(1 when not given)".
      const std::uint32_t id = line.devices[j].data_id;
      const auto di = data_ids.find(id);
      if (di != data_ids.end()) {
        const Json::Value& dv = lines[i]["devices"][static_cast<Json::ArrayIndex>(j)];
        json_fail(key_path(dpath, "data_id"),
             std::to_string(id) + " is already the data id of device " + in_quotes(di->second) +
                 (member(dv, "data_id") ? "" : " (1 when not given)"),
             member(dv, "data_id") ? member(dv, "data_id") : &dv);
      }
      data_ids[id] = name;
    }
    s.lines.push_back(std::move(line));
  }
}

// Where each device's keys stand in the site file (parse_root has checked
// the document's shape, so the lines and devices are where it found them).
void note_places(const Json::Value& root, const std::string& text, const std::string& origin,
                 SiteConfig& s) {
  // Gives 0 when the key is absent or there is no text to count lines in, as with command-line
  // settings.
  const auto line_of = [&text](const Json::Value* v) {
    return v && !text.empty() ? norv::line_of_offset(text, v->getOffsetStart()) : 0;
  };
  // parse_root appends one line and one device per array element, in order, so the same indexes
  // fit both the tree and the result.
  for (Json::ArrayIndex i = 0; i < s.lines.size(); ++i) {
    const Json::Value& devs = root["lines"][i]["devices"];
    for (Json::ArrayIndex j = 0; j < s.lines[i].devices.size(); ++j) {
      DeviceConfig& d = s.lines[i].devices[j];
      const Json::Value& v = devs[j];
      d.origin = origin;
      d.key = index_path(key_path(index_path("lines", i), "devices"), j);
      d.plugin_line = line_of(member(v, "plugin"));
      d.type_line = line_of(member(v, "type"));
      // Devices with a configuration file already have their origin and lines from
      // load_config_file. The others get the key "config" even when it is absent, with no setting
      // lines.
      if (d.config_file.empty()) {
        d.settings_origin = origin;
        d.settings_key = key_path(d.key, "config");
        if (const Json::Value* c = member(v, "config")) note_setting_lines(*c, text, d);
      }
    }
  }
}

// Runs the checks over a parsed document; text (may be empty) gives lines.
bool check_document(const Json::Value& root, const std::string& text, const std::string& origin,
                    const std::string& base_dir, SiteConfig& out, std::string& err) {
  // Parsing into a local object leaves out untouched when a check fails.
  SiteConfig s;
  try {
    parse_root(root, base_dir, s);
  } catch (const norv::JsonProblem& p) {
    // The text is needed to turn the offending value's offset into a line of the document.
    err = norv::problem_text(origin, text, p);
    return false;
  }
  note_places(root, text, origin, s);
  out = std::move(s);
  return true;
}

}  // namespace

// The checks run only if the parse succeeded, so err comes from whichever step failed, and is then
// made a single line for the caller. Strict JSON is asked for here, while separate configuration
// files are read in their own dialect.
bool parse_site_json(const std::string& text, const std::string& origin,
                     const std::string& base_dir, SiteConfig& out, std::string& err) {
  Json::Value root;
  const bool ok = norv::parse_json_text(text, origin, norv::JsonDialect::Strict, root, err) &&
                  check_document(root, text, origin, base_dir, out, err);
  if (!ok) err = norv::one_line(err);
  return ok;
}

// Relative paths inside the site file are taken from its own folder, not from the working
// directory of the process. The path as given is kept as the origin in messages.
bool load_site_file(const std::string& path, SiteConfig& out, std::string& err) {
  std::string text;
  if (!norv::read_text_file(path, text, err)) {
    err = norv::one_line(err);
    return false;
  }
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  // A bare "site.json" has an empty parent, which stands for the current directory. If absolute()
  // fails, dir stays as it was.
  const fs::path abs = fs::absolute(dir.empty() ? fs::path(".") : dir, ec);
  if (!ec) dir = abs.lexically_normal();
  return parse_site_json(text, path, dir.string(), out, err);
}

// Builds the document that a site file for one device would hold and checks it in the same way, so
// new rules for site files apply to command-line runs too. Options left empty are not written, and
// the usual defaults then apply.
bool single_device_site(const SingleDevice& d, SiteConfig& out, std::string& err) {
  Json::Value dev(Json::objectValue);
  dev["name"] = kSingleDeviceName;
  if (!d.plugin.empty()) dev["plugin"] = d.plugin;
  if (!d.type.empty()) dev["type"] = d.type;
  int address = d.address;
  // A negative address means none was given. A configuration with "address": "7" then yields 7,
  // and one without the key, or with null, yields 1. An address that was given goes on unchanged,
  // and check_config refuses a configuration that names a different one.
  if (address < 0) {
    // Today's single-device runs give the address in the configuration, as
    // the transport reads it: a text holding a number, or a number.
    address = 1;
    const Json::Value* app = d.config.isObject() ? member(d.config, "appSetting") : nullptr;
    const Json::Value* adr = app && app->isObject() ? member(*app, "address") : nullptr;
    if (adr && !adr->isNull()) {
      address = adr->isString() ? std::atoi(adr->asCString()) : adr->isInt() ? adr->asInt() : -1;
      // Checked here so that the message names the configuration key the user wrote, not the
      // device's "address" key made up below. A value of another type has become -1 and fails as
      // well.
      if (address < 0 || address > 255) {
        err = "command line: lines[0].devices[0].config.appSetting.address: must be a number 0..255";
        return false;
      }
    }
  }
  dev["address"] = address;
  dev["data_id"] = static_cast<Json::UInt>(d.data_id);
  dev["config"] = d.config;
  if (!d.scenario.empty()) dev["scenario"] = d.scenario;
  Json::Value line(Json::objectValue);
  line["name"] = kSingleLineName;
  line["port"] = d.port == "sim" ? std::string("sim:") : d.port;
  if (d.baud != 0) line["baud"] = d.baud;
  if (d.parity != Parity::None) line["parity"] = parity_name(d.parity);
  line["devices"].append(dev);
  Json::Value root(Json::objectValue);
  root["site"] = kSingleSiteName;
  root["lines"].append(line);
  // The empty text means that no line numbers are reported, and the empty base folder leaves
  // relative paths to the working directory.
  if (check_document(root, std::string(), "command line", std::string(), out, err)) return true;
  err = norv::one_line(err);
  return false;
}

// Works on a copy, so d.config keeps what was loaded. The device's address is put in as text, 7
// becoming "7", even when the configuration had none or held it as a number.
Json::Value device_settings(const DeviceConfig& d) {
  Json::Value c = d.config.isObject() ? d.config : Json::Value(Json::objectValue);
  // On a non-const value, operator[] inserts null for a missing key; that null, like anything else
  // that is not an object, is replaced before the address is stored.
  if (!c["appSetting"].isObject()) c["appSetting"] = Json::Value(Json::objectValue);
  c["appSetting"]["address"] = std::to_string(d.address);
  return c;
}

}  // namespace site
