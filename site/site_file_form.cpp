// The form of smd-host --site FILE: the site comes from the site file (read
// again on SIGHUP), and every message names its device or line.
#include "common/json_read.h"
#include "site/built_site.h"
#include "site/config/config_check.h"
#include "site/console/site_view.h"
#include "site/line_factory.h"
#include "site/run_form.h"
#include "site/site_host.h"

namespace site {

// An empty cache_dir gives an empty path, which stands for no cache. Otherwise the device's name
// makes the file: cache_dir "/data" and device "pump" give "/data/pump.cache", so two devices of
// one name would share a file.
std::string cache_file_in_dir(const SiteConfig& cfg, const DeviceConfig& d) {
  return cfg.cache_dir.empty() ? std::string() : cfg.cache_dir + "/" + d.name + ".cache";
}

// Also serves as the service status, at start and after a reload: "site plant: 3 device(s) on 2
// line(s)".
std::string site_summary(const Site& s) {
  return "site " + s.cfg.name + ": " + std::to_string(s.devices.size()) + " device(s) on " +
         std::to_string(s.lines.size()) + " line(s)";
}

namespace {

// Holds no state of the site: every answer is worked out from the arguments and the options, so
// the one form serves the first load and each reload alike.
class SiteFileForm : public RunForm {
 public:
  explicit SiteFileForm(const site::HostOptions& o) : opt_(o) {}

  // The overrides come after the file, so the command line wins, and they are applied at each
  // reload too. A false return ends the run with status 2 at start; on SIGHUP the running site
  // goes on.
  bool load(SiteConfig& cfg, std::string& err) const override {
    if (!load_site_file(opt_.site, cfg, err)) return false;
    apply_option_overrides(opt_, cfg);
    // This also refuses a reload whose file no longer has exactly one line while --trace is given.
    if (!opt_.trace.empty() && cfg.lines.size() != 1) {
      err = "--trace records one line, and site " + cfg.name + " has " +
            std::to_string(cfg.lines.size()) + " lines";
      return false;
    }
    return true;
  }
  // Lets SIGHUP go on to read the site again; without it reload() stops after reopening the
  // outputs.
  bool has_site_file() const override { return true; }

  std::string tag(const DeviceConfig& d) const override { return d.name; }
  std::string device_error(const DeviceConfig& d, const std::string& what) const override {
    return "device " + d.name + ": " + what;
  }
  std::string device_key_error(const DeviceConfig& d, const char* key,
                               const std::string& what) const override {
    const int line = std::string(key) == "plugin" ? d.plugin_line
                     : std::string(key) == "type" ? d.type_line
                                                  : 0;
    if (d.origin.empty() || line <= 0) return device_error(d, what);
    return d.origin + ":" + std::to_string(line) + ": " + norv::key_path(d.key, key) + ": " + what;
  }
  // The position is that of the setting itself, in settings_origin, which is kept apart from the
  // device's own origin. A key without a recorded line falls back to the message that names just
  // the device.
  std::string device_setting_error(const DeviceConfig& d, const std::string& key,
                                   const std::string& why) const override {
    const auto it = d.setting_lines.find(key);
    if (d.settings_origin.empty() || it == d.setting_lines.end())
      return device_error(d, refused_configuration(d, why));
    return d.settings_origin + ":" + std::to_string(it->second) + ": " +
           norv::key_path(norv::key_path(d.settings_key, "appSetting"), key) + ": device " + d.name +
           " refused it: " + why;
  }
  // The site file names the plug-in and the type: a mistake there is the
  // operator's to mend, not a fault worth restarting for.
  int plugin_failed_status() const override { return 2; }
  int create_failed_status() const override { return 2; }
  Json::Value settings(const DeviceConfig& d) const override { return device_settings(d); }
  std::string cache_path(const SiteConfig& cfg, const DeviceConfig& d) const override {
    return cache_file_in_dir(cfg, d);
  }
  // The command line gives a site no controls: site_option_conflict counts --control as a
  // conflict, and remote ones come through the site's outputs.
  std::vector<site::ControlRequest> controls(const DeviceConfig&) const override { return {}; }
  // The two indexes become the place told in the warning: 0 and 2 give "lines[0].devices[2]".
  std::vector<std::string> config_warnings(const DeviceConfig& d, std::size_t line,
                                           std::size_t device) const override {
    return device_config_warnings(d, opt_.site,
                                  "lines[" + std::to_string(line) + "].devices[" +
                                      std::to_string(device) + "]");
  }

  // The site:: is needed: without it the name would find this method, which would call itself
  // without end.
  const LineFactory& line_factory(LineKind kind) const override { return site::line_factory(kind); }
  std::string port_error(const LineConfig& l, const std::string& what) const override {
    return "line " + l.name + ": " + what;
  }
  std::string line_label(const LineConfig& l, const std::string&) const override {
    return "line " + l.name;
  }
  // With false, start() does not open the lines itself, so a port that cannot open is never fatal
  // there; the line's hooks tell of it instead.
  bool opens_lines_at_start() const override { return false; }

  std::unique_ptr<HostView> make_view(int status_fd, site::StatusOut::Mode mode) const override {
    return std::make_unique<SiteView>(status_fd, mode);
  }
  std::string service_status(const Site& s) const override { return site_summary(s); }
  // The bracket opened before the round count is closed at the return, so any further detail has
  // to be added in between.
  std::string gave_up(const DeviceSlot& s, const Site&, long long timeout,
                      long long) const override {
    const site::LinkStatus st = s.link.status(site::Moment::now());
    std::string why = "device " + s.cfg.name + " completed no round within " +
                      std::to_string(timeout) + " s (" + std::to_string(s.rounds) +
                      " round(s); unit " + site::link_state_name(st.state);
    if (!st.last_error.empty()) why += "; last: " + st.last_error;
    // A closed line adds its own error, since the device's last error need not say why the port is
    // down.
    if (!s.line->IsOpen()) why += "; line " + s.line->name() + " not open: " + s.line->Error();
    return why + ")";
  }
  std::string short_of_rounds(const DeviceSlot& s, const Site&, long long rounds) const override {
    const site::LinkStatus st = s.link.status(site::Moment::now());
    std::string why = "device " + s.cfg.name + " did not complete its rounds: " +
                      std::to_string(s.rounds) + " of " + std::to_string(rounds) + " (unit " +
                      site::link_state_name(st.state);
    // Each count is told only in the state it explains, as in "2 of 5 (unit ..., 3 time-outs in a
    // row".
    if (st.state == site::LinkState::Stalled)
      why += ", " + std::to_string(st.timeouts_in_row) + " time-outs in a row";
    if (st.state == site::LinkState::Failing)
      why += ", " + std::to_string(st.failed_rounds_in_row) + " rounds failed in a row";
    if (!st.last_error.empty()) why += "; last: " + st.last_error;
    if (!s.line->IsOpen()) why += "; line " + s.line->name() + " not open: " + s.line->Error();
    return why + ")";
  }
  std::string device_failed(const std::string& what) const override {
    return "a device failed: " + what;
  }
  // Without a target (rounds 0) the " of N" is left out: 4 and 10 give "every device 4 of 10
  // round(s) or more", 4 and 0 give "every device 4 round(s) or more".
  std::string stopped(long long least, long long rounds) const override {
    const std::string of = rounds > 0 ? " of " + std::to_string(rounds) : std::string();
    return "stopped; every device " + std::to_string(least) + of + " round(s) or more";
  }

 private:
  // A reference, not a copy: the options must outlive the form, as the caller's do in run_site.
  const site::HostOptions& opt_;
};

}  // namespace

// The caller owns the form and must keep it longer than the SiteHost, which holds only a
// reference; run_site declares it first, so it is destroyed last.
std::unique_ptr<RunForm> site_file_form(const site::HostOptions& opt) {
  return std::make_unique<SiteFileForm>(opt);
}

}  // namespace site
