// Feeds arbitrary text to the site file loader as a site file.
//
// Relative paths in the text are taken from a folder that does not exist, so
// config_file and scenario files mostly fail to read; the checks around them
// still run. A refused text must say why; an accepted one must hold what the
// loader promises (names and addresses unique, values in range), or the
// target aborts.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "host/line_speeds.h"
#include "site/config/site_file.h"

namespace {

bool valid_name(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void check(const site::SiteConfig& s) {
  if (!valid_name(s.name) || s.lines.empty() || s.max_age < 1 || s.retry_interval < 1 ||
      s.cache_max_age < 1 || s.history_keep_days < 0)
    std::abort();
  std::set<std::string> lines, devices;
  for (const site::LineConfig& l : s.lines) {
    if (!valid_name(l.name) || !lines.insert(l.name).second || l.devices.empty()) std::abort();
    if (l.reopen_interval < 1 || !is_line_speed(l.baud)) std::abort();
    if (l.kind == site::LineKind::Tcp && (l.tcp_host.empty() || l.tcp_port < 1 || l.tcp_port > 65535))
      std::abort();
    std::set<int> addresses;
    for (const site::DeviceConfig& d : l.devices) {
      if (!valid_name(d.name) || !devices.insert(d.name).second) std::abort();
      if (d.address < 0 || d.address > 255 || !addresses.insert(d.address).second) std::abort();
      if (!d.config.isObject()) std::abort();
      if (!d.scenario.empty() && l.kind != site::LineKind::Sim) std::abort();
      const Json::Value c = site::device_settings(d);
      if (c["appSetting"]["address"].asString() != std::to_string(d.address)) std::abort();
    }
  }
  const site::HttpConfig& h = s.http;
  if (h.enabled && (h.listen.empty() || h.port < 0 || h.port > 65535 || h.max_history_rows < 1 ||
                    h.max_streams < 1 || h.max_streams > 256 || h.control_timeout < 1))
    std::abort();
  // Controls are on only with a token of 16 characters or more.
  if (h.controls && h.token.size() < 16) std::abort();
  if (!h.controls && !h.token.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  site::SiteConfig s;
  std::string err;
  if (site::parse_site_json(text, "fuzz.json", "/nonexistent-site-folder", s, err)) {
    if (!err.empty()) std::abort();
    check(s);
  } else if (err.empty() || err.find('\n') != std::string::npos) {
    std::abort();
  }
  return 0;
}
