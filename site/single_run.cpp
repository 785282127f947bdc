#include "site/single_run.h"

#include "site/site_host.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "sim/scenario.h"
#include "site/built_site.h"
#include "site/config/config_check.h"
#include "site/config/config_file.h"
#include "site/console/single_view.h"
#include "site/line_factory.h"
#include "site/state_publisher.h"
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

namespace site {

namespace {

class SingleDeviceForm : public RunForm {
 public:
  SingleDeviceForm(const site::HostOptions& o, SingleRun run) : opt_(o), run_(std::move(run)) {}

  bool load(SiteConfig& cfg, std::string&) const override {
    cfg = run_.cfg;
    return true;
  }
  // A single device has no site file to read again.
  bool has_site_file() const override { return false; }

  // A single device's messages are as they have always been: they name no
  // device or line, which the command line gave.
  std::string tag(const DeviceConfig&) const override { return std::string(); }
  std::string device_error(const DeviceConfig&, const std::string& what) const override {
    return what;
  }
  // The command line's messages stay as they have always been.
  std::string device_key_error(const DeviceConfig& d, const char*,
                               const std::string& what) const override {
    return device_error(d, what);
  }
  std::string device_setting_error(const DeviceConfig& d, const std::string&,
                                   const std::string& why) const override {
    return device_error(d, refused_configuration(d, why));
  }
  int plugin_failed_status() const override { return 1; }
  int create_failed_status() const override { return 1; }
  Json::Value settings(const DeviceConfig&) const override { return run_.settings; }
  std::string cache_path(const SiteConfig& cfg, const DeviceConfig& d) const override {
    return !opt_.cache.empty() ? opt_.cache : cache_file_in_dir(cfg, d);
  }
  std::vector<site::ControlRequest> controls(const DeviceConfig&) const override {
    return opt_.controls;
  }
  // The configuration was checked as it was read (single_run_from_options).
  std::vector<std::string> config_warnings(const DeviceConfig&, std::size_t,
                                           std::size_t) const override {
    return {};
  }

  const LineFactory& line_factory(LineKind kind) const override {
    return kind == LineKind::Sim ? simulated_pty_line() : site::line_factory(kind);
  }
  std::string port_error(const LineConfig& l, const std::string& what) const override {
    return "bad port " + l.port + ": " + what;
  }
  std::string line_label(const LineConfig&, const std::string& port_text) const override {
    return "port " + port_text;
  }
  bool opens_lines_at_start() const override { return true; }

  std::unique_ptr<HostView> make_view(int status_fd, site::StatusOut::Mode mode) const override {
    return std::make_unique<SingleView>(status_fd, mode);
  }
  std::string service_status(const Site& s) const override {
    if (s.devices.empty()) return site_summary(s);
    return device_header(shown_device(*s.devices.front(), s));
  }
  std::string gave_up(const DeviceSlot& s, const Site& site, long long timeout,
                      long long rounds) const override {
    const site::LinkStatus st = s.link.status(site::Moment::now());
    const std::string done =
        std::to_string(s.rounds) +
        (rounds > 0 ? " of " + std::to_string(rounds) : std::string()) + " round(s)";
    std::string state = std::string("unit ") + site::link_state_name(st.state);
    if (st.state == site::LinkState::Stalled)
      state += ", " + std::to_string(st.timeouts_in_row) + " time-outs in a row";
    if (st.state == site::LinkState::Failing)
      state += ", " + std::to_string(st.failed_rounds_in_row) + " rounds failed in a row";
    if (!st.last_error.empty()) state += "; last: " + st.last_error;
    if (!s.line->IsOpen()) state = "port " + site.lines.front()->port_text + " not open: " + s.line->Error();
    return "no round completed within " + std::to_string(timeout) + " s (" + done + "; " +
           state + ")";
  }
  // A site of one always waits for its device (or --timeout).
  std::string short_of_rounds(const DeviceSlot& s, const Site&, long long rounds) const override {
    return "did not complete " + std::to_string(rounds) + " round(s): " + std::to_string(s.rounds);
  }
  std::string device_failed(const std::string& what) const override {
    return "the device failed: " + what;
  }
  std::string stopped(long long least, long long rounds) const override {
    const std::string of = rounds > 0 ? " of " + std::to_string(rounds) : std::string();
    return "stopped after " + std::to_string(least) + of + " round(s)";
  }

 private:
  const site::HostOptions& opt_;
  const SingleRun run_;
};

}  // namespace

std::unique_ptr<RunForm> single_device_form(const site::HostOptions& opt, SingleRun run) {
  return std::make_unique<SingleDeviceForm>(opt, std::move(run));
}

}  // namespace site
