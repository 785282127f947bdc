#include "site/single_run.h"

#include "site/site_host.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "sim/scenario.h"
#include "site/config/config_check.h"
#include "site/config/config_file.h"
#include "common/log_text.h"

namespace site {

namespace {

// The address the configuration gives (a text holding a number, or a
// number), -1 when it gives none or one the device will refuse itself.
int config_address(const Json::Value& config) {
  const Json::Value& app = config["appSetting"];
  if (!app.isObject() || !app.isMember("address")) return -1;
  const Json::Value& a = app["address"];
  long v = -1;
  if (a.isInt()) {
    v = a.asInt();
  } else if (a.isString()) {
    const std::string s = a.asString();
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || errno != 0 || *end != '\0') v = -1;
  }
  return v >= 0 && v <= 255 ? static_cast<int>(v) : -1;
}

}  // namespace

bool port_may_come_back(const std::string& spec, const std::string& error) {
  for (const char* never : {"not a serial line", "unsupported baud rate", "Permission denied",
                            "busy", "in use", "locked"})
    if (error.find(never) != std::string::npos) return false;
  if (spec.rfind("tcp:", 0) == 0) return true;
  struct stat st{};
  if (::stat(spec.c_str(), &st) != 0) return errno == ENOENT || errno == ENXIO || errno == ENODEV;
  return S_ISCHR(st.st_mode);
}

int single_run_from_options(const site::HostOptions& opt, SingleRun& out, std::string& err) {
  Json::Value config(Json::objectValue);
  if (!opt.config.empty() && !site::read_config_file(opt.config, config, err)) return 2;
  // Keys nothing reads and values read otherwise than they look: told, not
  // refused, since the device takes the configuration as it is.
  for (const std::string& w : site::check_config(config))
    norv::say("warning: " + opt.config + ": " + w);
  // The device reads its settings as they are; --address stands in for the
  // configuration's "address", as text like every setting the device reads.
  Json::Value settings = config;
  if (opt.address >= 0) settings["appSetting"]["address"] = std::to_string(opt.address);
  // The site's device: the address the transport will use (the device
  // refuses a bad one itself, with its own reason, when it is set up).
  SingleDevice d;
  d.port = opt.port;
  d.baud = opt.baud;
  d.address = opt.address >= 0 ? opt.address : config_address(config);
  if (d.address < 0) d.address = 1;
  d.data_id = opt.id;
  d.plugin = opt.plugin;
  d.type = opt.type;
  Json::Value checked = config;
  if (checked["appSetting"].isObject()) checked["appSetting"].removeMember("address");
  d.config = checked;
  if (!single_device_site(d, out.cfg, err)) {
    static const std::string port_key = "command line: lines[0].port: ";
    if (err.rfind(port_key, 0) == 0) err = "bad port " + opt.port + ": " + err.substr(port_key.size());
    return 2;
  }
  if (opt.port == "sim") {
    norvsim::Scenario sc;
    if (!norvsim::load_scenario(opt.scenario, sc, err)) {
      err = "cannot start the simulated unit: " + err;
      return 2;
    }
    out.cfg.lines[0].devices[0].scenario = opt.scenario;
  }
  SiteConfig& c = out.cfg;
  c.history = opt.history;
  c.events = opt.events;
  c.max_age = static_cast<int>(opt.max_age);
  c.retry_interval = static_cast<int>(opt.retry_interval);
  c.cache_max_age = static_cast<int>(opt.cache_max_age);
  c.history_keep_days = static_cast<int>(opt.history_keep_days);
  // --http: the one device served over HTTP, as a site file's "http" does.
  apply_option_overrides(opt, c);
  c.lines[0].devices[0].config_file = opt.config;
  out.settings = settings;
  out.config_file = opt.config;
  return 0;
}

}  // namespace site
