#include "site/config/site_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>

#include <sys/stat.h>

#include "host/line_speeds.h"
#include "sim/scenario.h"
#include "common/json_read.h"

namespace site {

const char* parity_name(Parity p) {
  switch (p) {
    case Parity::None: return "none";
    case Parity::Even: return "even";
    case Parity::Odd: return "odd";
  }
  return "none";
}

namespace {

namespace fs = std::filesystem;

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
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok)
      json_fail(path, in_quotes(s) + ": a name may hold only letters A-Z a-z, digits and _ . -", &v);
  }
  if (s.size() > kMaxNameLength)
    json_fail(path, "a name may have at most " + std::to_string(kMaxNameLength) + " characters", &v);
  if (s == "." || s == "..") json_fail(path, in_quotes(s) + " is not a name", &v);
  return s;
}

// Relative paths are taken from the site file's folder.
std::string resolve(const std::string& base_dir, const std::string& p) {
  const fs::path path(p);
  if (path.is_absolute() || base_dir.empty()) return path.lexically_normal().string();
  return (fs::path(base_dir) / path).lexically_normal().string();
}

std::string read_path_or(const Json::Value& obj, const std::string& path, const char* key,
                         const std::string& base_dir) {
  const Json::Value* v = member(obj, key);
  return v ? resolve(base_dir, read_text(*v, key_path(path, key), true)) : std::string();
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void parse_port(const Json::Value& v, const std::string& path, LineConfig& line) {
  const std::string s = read_text(v, path, true);
  const std::string forms = " (expected a serial device path such as /dev/ttyUSB0, tcp:HOST:PORT or sim:)";
  line.port = s;
  if (s.rfind("sim:", 0) == 0) {
    if (s != "sim:") json_fail(path, in_quotes(s) + ": a simulated line is written \"sim:\", nothing after it", &v);
    line.kind = LineKind::Sim;
    return;
  }
  if (s.rfind("tcp:", 0) == 0) {
    const std::string rest = s.substr(4);
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) json_fail(path, in_quotes(s) + ": no PORT (expected tcp:HOST:PORT)", &v);
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty()) json_fail(path, in_quotes(s) + ": no HOST (expected tcp:HOST:PORT)", &v);
    if (!all_digits(port) || port.size() > 5 || std::atoi(port.c_str()) < 1 ||
        std::atoi(port.c_str()) > 65535)
      json_fail(path, in_quotes(s) + ": PORT must be a number 1..65535", &v);
    line.kind = LineKind::Tcp;
    line.tcp_host = host;
    line.tcp_port = std::atoi(port.c_str());
    return;
  }
  if (s == "sim") json_fail(path, "\"sim\": a simulated line is written \"sim:\"", &v);
  if (s.front() != '/') json_fail(path, in_quotes(s) + ": not a port" + forms, &v);
  line.kind = LineKind::Serial;
}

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
  if (v.type() != Json::intValue && v.type() != Json::uintValue)
    json_fail(path, want + ", got " + json_type_name(v), &v);
  if (v.isInt() && is_line_speed(v.asInt())) return v.asInt();
  json_fail(path, want + ", got " + (v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64())), &v);
}

// A problem inside a device configuration: the key path within it.
struct ConfigProblem {
  std::string path;
  std::string what;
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
  d.setting_lines.clear();
  if (text.empty() || !config.isObject()) return;
  const Json::Value* app = member(config, "appSetting");
  if (!app || !app->isObject()) return;
  for (auto it = app->begin(); it != app->end(); ++it)
    d.setting_lines[it.name()] = norv::line_of_offset(text, it->getOffsetStart());
}

void load_config_file(const std::string& file, const std::string& path, const Json::Value& at_value,
                      DeviceConfig& d) {
  std::string text, err;
  if (!norv::read_text_file(file, text, err)) json_fail(path, err, &at_value);
  Json::Value c;
  if (!norv::parse_json_text(text, file, norv::JsonDialect::Configuration, c, err)) json_fail(path, err, &at_value);
  ConfigProblem p;
  if (!check_config(c, d.address, p)) {
    const std::string place = file + ":" + std::to_string(norv::line_of_offset(text, p.where->getOffsetStart()));
    json_fail(path, place + ": " + (p.path.empty() ? "the configuration " : p.path + ": ") + p.what,
         &at_value);
  }
  note_setting_lines(c, text, d);
  d.settings_origin = file;
  d.settings_key.clear();
  d.config.swap(c);
  d.config_file = file;
}

// A built-in scenario's name, or a scenario file (taken from the site's
// folder), read without waiting on a FIFO and checked as the simulator would.
void parse_scenario_ref(const Json::Value& v, const std::string& path, const std::string& base_dir,
                        DeviceConfig& d) {
  const std::string s = read_text(v, path, true);
  norvsim::Scenario sc;
  std::string err;
  if (const char* text = norvsim::builtin_scenario_text(s)) {
    if (!norvsim::parse_scenario(text, "built-in scenario " + s, sc, err)) json_fail(path, err, &v);
    d.scenario = s;
    return;
  }
  const std::string file = resolve(base_dir, s);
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
  if (config && config_file)
    json_fail(key_path(path, "config_file"), "give either \"config\" or \"config_file\", not both", config_file);
  if (config) {
    ConfigProblem p;
    if (!check_config(*config, d.address, p)) {
      const std::string cpath = key_path(path, "config");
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
    if (line.kind != LineKind::Serial && line.parity != Parity::None)
      json_fail(key_path(path, "parity"),
           "only a serial device line has a parity (a device server sets its own)", p);
  }
  line.reopen_interval = read_int_or(v, path, "reopen_interval", 1, kMaxSeconds, line.reopen_interval);
  const Json::Value& devs = required(v, path, "devices");
  const std::string dpath = key_path(path, "devices");
  if (!devs.isArray()) json_fail(dpath, std::string("must be an array, got ") + json_type_name(devs), &devs);
  if (devs.empty()) json_fail(dpath, "must list at least one device", &devs);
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

// The controls' token: the first line of a file that only its owner can
// read. The token itself never goes into a message.
std::string read_token_file(const std::string& file, const std::string& path,
                            const Json::Value* where) {
  constexpr std::size_t kMinToken = 16, kMaxToken = 1024;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) json_fail(path, "cannot open " + file + ": " + std::strerror(errno), where);
  struct stat st{};
  std::string text;
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = "cannot look at " + file + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = file + " is not a regular file";
  } else if ((st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
    problem = file + " may be read or written by group or others (chmod 600 " + file + ")";
  } else {
    char buf[kMaxToken + 2];
    ssize_t n;
    while (text.size() <= kMaxToken + 1 &&
           (n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        problem = "cannot read " + file + ": " + std::strerror(errno);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!problem.empty()) json_fail(path, problem, where);
  // One line; its line end (and blanks around the token) are not part of it.
  const auto nl = text.find('\n');
  if (nl != std::string::npos) {
    for (std::size_t i = nl; i < text.size(); ++i)
      if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t')
        json_fail(path, file + ": the token must be the file's only line", where);
    text.erase(nl);
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  if (text.size() < kMinToken || text.size() > kMaxToken)
    json_fail(path, file + ": the token must have " + std::to_string(kMinToken) + " to " +
                   std::to_string(kMaxToken) + " characters",
         where);
  for (char c : text)
    if (c < 0x21 || c > 0x7e)
      json_fail(path, file + ": the token may hold only visible ASCII characters (no blanks)", where);
  return text;
}

void parse_http(const Json::Value& v, const std::string& path, const std::string& base_dir,
                HttpConfig& h) {
  expect_object(v, path);
  check_keys(v, path, {"listen", "port", "max_history_rows", "max_streams", "controls"});
  h.enabled = true;
  if (const Json::Value* l = member(v, "listen")) {
    const std::string a = read_text(*l, key_path(path, "listen"), true);
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1)
      json_fail(key_path(path, "listen"),
           in_quotes(a) + ": not an IP address (expected one such as 127.0.0.1, 0.0.0.0 or ::1)", l);
    h.listen = a;
  }
  h.port = read_int_or(v, path, "port", 0, 65535, h.port);
  h.max_history_rows = read_int_or(v, path, "max_history_rows", 1, 1000000, h.max_history_rows);
  h.max_streams = read_int_or(v, path, "max_streams", 1, 256, h.max_streams);
  if (const Json::Value* c = member(v, "controls")) {
    const std::string cpath = key_path(path, "controls");
    expect_object(*c, cpath);
    check_keys(*c, cpath, {"enabled", "token_file", "timeout"});
    if (const Json::Value* e = member(*c, "enabled")) h.controls = read_bool(*e, key_path(cpath, "enabled"));
    h.control_timeout = read_int_or(*c, cpath, "timeout", 1, 3600, h.control_timeout);
    const Json::Value* tf = member(*c, "token_file");
    if (h.controls && !tf)
      json_fail(key_path(cpath, "token_file"), "is required when controls are enabled", c);
    if (tf) {
      h.token_file = resolve(base_dir, read_text(*tf, key_path(cpath, "token_file"), true));
      if (h.controls) h.token = read_token_file(h.token_file, key_path(cpath, "token_file"), tf);
    }
  }
}

// What makes two lines the same line: the serial device's path, or the
// device server's host and port number (tcp:h:80 and tcp:h:080 are one).
std::string port_key(const LineConfig& line) {
  if (line.kind == LineKind::Tcp) {
    std::string host = line.tcp_host;
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return "tcp:" + host + ":" + std::to_string(line.tcp_port);
  }
  return fs::path(line.port).lexically_normal().string();
}

// MQTT topic levels and client ids: printable ASCII without blanks. A
// prefix has no wildcards and no empty level.
void check_topic_prefix(const Json::Value& v, const std::string& path, const std::string& s) {
  for (char c : s) {
    if (c <= ' ' || c > '~')
      json_fail(path, in_quotes(s) + ": a topic prefix may hold only printable characters without blanks", &v);
    if (c == '+' || c == '#')
      json_fail(path, in_quotes(s) + ": a topic prefix may not hold the wildcards + and #", &v);
  }
  if (s.front() == '/' || s.back() == '/' || s.find("//") != std::string::npos)
    json_fail(path, in_quotes(s) + ": a topic prefix neither starts nor ends with / and has no empty level", &v);
  if (s.size() > 200) json_fail(path, "a topic prefix may have at most 200 characters", &v);
}

// A file holding a secret (the broker password, the client's private key):
// it must be a regular file that neither the group nor others may read.
void check_secret_file(const Json::Value& v, const std::string& path, const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0)
    json_fail(path, file + ": " + std::strerror(errno), &v);
  if (!S_ISREG(st.st_mode)) json_fail(path, file + ": not a regular file", &v);
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    json_fail(path, file + ": group or others may read it (mode " + mode + "); chmod 600 it", &v);
  }
}

void check_readable_file(const Json::Value& v, const std::string& path, const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) json_fail(path, file + ": " + std::strerror(errno), &v);
  if (!S_ISREG(st.st_mode)) json_fail(path, file + ": not a regular file", &v);
}

void parse_mqtt_tls(const Json::Value& v, const std::string& path, const std::string& base_dir,
                    MqttConfig& m) {
  expect_object(v, path);
  check_keys(v, path, {"ca_file", "cert_file", "key_file"});
  m.tls = true;
  m.ca_file = resolve(base_dir, read_text(required(v, path, "ca_file"), key_path(path, "ca_file"), true));
  check_readable_file(*member(v, "ca_file"), key_path(path, "ca_file"), m.ca_file);
  m.cert_file = read_path_or(v, path, "cert_file", base_dir);
  m.key_file = read_path_or(v, path, "key_file", base_dir);
  if (m.cert_file.empty() != m.key_file.empty())
    json_fail(key_path(path, m.cert_file.empty() ? "cert_file" : "key_file"),
         "a client certificate needs both \"cert_file\" and \"key_file\"", &v);
  if (!m.cert_file.empty()) {
    check_readable_file(*member(v, "cert_file"), key_path(path, "cert_file"), m.cert_file);
    check_secret_file(*member(v, "key_file"), key_path(path, "key_file"), m.key_file);
  }
}

// The "mqtt" section: present means on.
void parse_mqtt(const Json::Value& v, const std::string& path, const std::string& base_dir,
                MqttConfig& m) {
  expect_object(v, path);
  if (const Json::Value* pw = member(v, "password"))
    json_fail(key_path(path, "password"),
         "the password is not written in the site file: put it in a file only the host's user "
         "may read and name that in \"password_file\"",
         pw);
  check_keys(v, path, {"host", "port", "client_id", "topic_prefix", "username", "password_file",
                       "tls", "qos", "keepalive", "queue_size", "reconnect_min", "reconnect_max"});
  m.enabled = true;
  if (const Json::Value* h = member(v, "host")) {
    m.host = read_text(*h, key_path(path, "host"), true);
    for (char c : m.host)
      if (c <= ' ' || c > '~') json_fail(key_path(path, "host"), in_quotes(m.host) + ": not a host name or address", h);
  }
  if (const Json::Value* t = member(v, "tls")) parse_mqtt_tls(*t, key_path(path, "tls"), base_dir, m);
  m.port = read_int_or(v, path, "port", 1, 65535, m.tls ? 8883 : 1883);
  if (const Json::Value* c = member(v, "client_id")) {
    m.client_id = read_text(*c, key_path(path, "client_id"), true);
    for (char ch : m.client_id)
      if (ch <= ' ' || ch > '~')
        json_fail(key_path(path, "client_id"), in_quotes(m.client_id) + ": a client id may hold only printable characters without blanks", c);
    if (m.client_id.size() > 128) json_fail(key_path(path, "client_id"), "a client id may have at most 128 characters", c);
  }
  if (const Json::Value* t = member(v, "topic_prefix")) {
    m.topic_prefix = read_text(*t, key_path(path, "topic_prefix"), true);
    check_topic_prefix(*t, key_path(path, "topic_prefix"), m.topic_prefix);
  }
  if (const Json::Value* u = member(v, "username")) m.username = read_text(*u, key_path(path, "username"), true);
  if (const Json::Value* p = member(v, "password_file")) {
    if (m.username.empty())
      json_fail(key_path(path, "password_file"), "a password needs a \"username\"", p);
    m.password_file = resolve(base_dir, read_text(*p, key_path(path, "password_file"), true));
    check_secret_file(*p, key_path(path, "password_file"), m.password_file);
  }
  m.qos = read_int_or(v, path, "qos", 0, 2, m.qos);
  m.keepalive = read_int_or(v, path, "keepalive", 5, 65535, m.keepalive);
  m.queue_size = read_int_or(v, path, "queue_size", 10, 1000000, m.queue_size);
  m.reconnect_min = read_int_or(v, path, "reconnect_min", 1, 3600, m.reconnect_min);
  m.reconnect_max = read_int_or(v, path, "reconnect_max", 1, 3600, m.reconnect_max);
  if (m.reconnect_max < m.reconnect_min)
    json_fail(key_path(path, "reconnect_max"),
         "must not be less than \"reconnect_min\" (" + std::to_string(m.reconnect_min) + ")",
         member(v, "reconnect_max"));
}

void parse_root(const Json::Value& root, const std::string& base_dir, SiteConfig& s) {
  if (!root.isObject())
    json_fail("", std::string("the site file must be a JSON object, got ") + json_type_name(root), &root);
  check_keys(root, "", {"site", "history", "cache_dir", "events", "max_age", "retry_interval",
                        "cache_max_age", "history_keep_days", "lines", "http", "mqtt"});
  s.name = read_name(required(root, "", "site"), "site");
  s.history = read_path_or(root, "", "history", base_dir);
  s.cache_dir = read_path_or(root, "", "cache_dir", base_dir);
  s.events = read_path_or(root, "", "events", base_dir);
  if (!s.history.empty() && s.history == s.events)
    json_fail("events", "is the same file as \"history\"", member(root, "events"));
  s.max_age = read_int_or(root, "", "max_age", 1, kMaxSeconds, s.max_age);
  s.retry_interval = read_int_or(root, "", "retry_interval", 1, kMaxSeconds, s.retry_interval);
  s.cache_max_age = read_int_or(root, "", "cache_max_age", 1, kMaxSeconds, s.cache_max_age);
  s.history_keep_days = read_int_or(root, "", "history_keep_days", 0, kMaxKeepDays, s.history_keep_days);
  if (const Json::Value* h = member(root, "http")) parse_http(*h, "http", base_dir, s.http);
  if (const Json::Value* m = member(root, "mqtt")) parse_mqtt(*m, "mqtt", base_dir, s.mqtt);

  const Json::Value& lines = required(root, "", "lines");
  if (!lines.isArray()) json_fail("lines", std::string("must be an array, got ") + json_type_name(lines), &lines);
  if (lines.empty()) json_fail("lines", "must list at least one line", &lines);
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
  const auto line_of = [&text](const Json::Value* v) {
    return v && !text.empty() ? norv::line_of_offset(text, v->getOffsetStart()) : 0;
  };
  for (Json::ArrayIndex i = 0; i < s.lines.size(); ++i) {
    const Json::Value& devs = root["lines"][i]["devices"];
    for (Json::ArrayIndex j = 0; j < s.lines[i].devices.size(); ++j) {
      DeviceConfig& d = s.lines[i].devices[j];
      const Json::Value& v = devs[j];
      d.origin = origin;
      d.key = index_path(key_path(index_path("lines", i), "devices"), j);
      d.plugin_line = line_of(member(v, "plugin"));
      d.type_line = line_of(member(v, "type"));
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
  SiteConfig s;
  try {
    parse_root(root, base_dir, s);
  } catch (const norv::JsonProblem& p) {
    err = norv::problem_text(origin, text, p);
    return false;
  }
  note_places(root, text, origin, s);
  out = std::move(s);
  return true;
}

}  // namespace

bool parse_site_json(const std::string& text, const std::string& origin,
                     const std::string& base_dir, SiteConfig& out, std::string& err) {
  Json::Value root;
  const bool ok = norv::parse_json_text(text, origin, norv::JsonDialect::Strict, root, err) &&
                  check_document(root, text, origin, base_dir, out, err);
  if (!ok) err = norv::one_line(err);
  return ok;
}

bool load_site_file(const std::string& path, SiteConfig& out, std::string& err) {
  std::string text;
  if (!norv::read_text_file(path, text, err)) {
    err = norv::one_line(err);
    return false;
  }
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  const fs::path abs = fs::absolute(dir.empty() ? fs::path(".") : dir, ec);
  if (!ec) dir = abs.lexically_normal();
  return parse_site_json(text, path, dir.string(), out, err);
}

bool single_device_site(const SingleDevice& d, SiteConfig& out, std::string& err) {
  Json::Value dev(Json::objectValue);
  dev["name"] = kSingleDeviceName;
  if (!d.plugin.empty()) dev["plugin"] = d.plugin;
  if (!d.type.empty()) dev["type"] = d.type;
  int address = d.address;
  if (address < 0) {
    // Today's single-device runs give the address in the configuration, as
    // the transport reads it: a text holding a number, or a number.
    address = 1;
    const Json::Value* app = d.config.isObject() ? member(d.config, "appSetting") : nullptr;
    const Json::Value* adr = app && app->isObject() ? member(*app, "address") : nullptr;
    if (adr && !adr->isNull()) {
      address = adr->isString() ? std::atoi(adr->asCString()) : adr->isInt() ? adr->asInt() : -1;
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
  if (check_document(root, std::string(), "command line", std::string(), out, err)) return true;
  err = norv::one_line(err);
  return false;
}

bool operator==(const HttpConfig& a, const HttpConfig& b) {
  return a.enabled == b.enabled && a.listen == b.listen && a.port == b.port &&
         a.max_history_rows == b.max_history_rows && a.max_streams == b.max_streams &&
         a.controls == b.controls && a.token_file == b.token_file && a.token == b.token &&
         a.control_timeout == b.control_timeout;
}

std::string mqtt_topic_prefix(const SiteConfig& s) {
  return s.mqtt.topic_prefix.empty() ? "norv/" + s.name : s.mqtt.topic_prefix;
}

std::string mqtt_client_id(const SiteConfig& s) {
  return s.mqtt.client_id.empty() ? "norv-" + s.name : s.mqtt.client_id;
}

Json::Value device_settings(const DeviceConfig& d) {
  Json::Value c = d.config.isObject() ? d.config : Json::Value(Json::objectValue);
  if (!c["appSetting"].isObject()) c["appSetting"] = Json::Value(Json::objectValue);
  c["appSetting"]["address"] = std::to_string(d.address);
  return c;
}

}  // namespace site
