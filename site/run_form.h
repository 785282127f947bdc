#pragma once
// The form of a run: what a site file's run (smd-host --site) and a
// single-device run (smd-host --port/--config ... without --site) do
// otherwise, given to the builder and the loop once. Both run the same way,
// as a site built by the same builder; a single-device run's site is one
// device whose messages name no device or line, whose events and status
// lines keep the forms the single-device run has always had, and whose
// --cache, --control and settings are the command line's. Everything here is
// asked while the site is built, started or ended, never in a round.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "site/config/options.h"
#include "site/config/site_file.h"
#include "site/console/host_view.h"
#include "site/console/status_out.h"

namespace site {

struct DeviceSlot;
struct Site;
class LineFactory;

class RunForm {
 public:
  virtual ~RunForm() = default;

  // --- Where the site comes from
  // The site to run, with the command line's settings over its own; false
  // with err when it cannot be had (exit status 2).
  virtual bool load(SiteConfig& cfg, std::string& err) const = 0;
  // Whether the site comes from a site file: read again on SIGHUP, and told
  // in the events when it is read.
  virtual bool has_site_file() const = 0;

  // --- Building a device
  // The device in messages and events (DeviceSlot::tag): empty to name none.
  virtual std::string tag(const DeviceConfig& d) const = 0;
  // A message of what went wrong with a device while it was built.
  virtual std::string device_error(const DeviceConfig& d, const std::string& what) const = 0;
  // A message of what went wrong with the device's key ("plugin", "type"),
  // or of the device refusing a setting of its configuration ("appSetting"
  // key; why: the device's reason): where the key stands when that is known
  // ("FILE:LINE: KEY: ..."), else as device_error.
  virtual std::string device_key_error(const DeviceConfig& d, const char* key,
                                       const std::string& what) const = 0;
  virtual std::string device_setting_error(const DeviceConfig& d, const std::string& key,
                                           const std::string& why) const = 0;
  // The exit status when the plug-in cannot be loaded, or cannot make the
  // device's type.
  virtual int plugin_failed_status() const = 0;
  virtual int create_failed_status() const = 0;
  // The configuration the device is initialised with.
  virtual Json::Value settings(const DeviceConfig& d) const = 0;
  // The device's cache file, or empty for none.
  virtual std::string cache_path(const SiteConfig& cfg, const DeviceConfig& d) const = 0;
  // The controls the command line gives the device.
  virtual std::vector<site::ControlRequest> controls(const DeviceConfig& d) const = 0;
  // The warnings of the device's configuration (lines[line].devices[device]
  // of the site), each naming the device and where its key is.
  virtual std::vector<std::string> config_warnings(const DeviceConfig& d, std::size_t line,
                                                   std::size_t device) const = 0;

  // --- Building a line
  // Who makes a line's port, by the line's kind.
  virtual const LineFactory& line_factory(LineKind kind) const = 0;
  // A message of a port that cannot be made.
  virtual std::string port_error(const LineConfig& l, const std::string& what) const = 0;
  // The line in messages: "line NAME", "port PORT".
  virtual std::string line_label(const LineConfig& l, const std::string& port_text) const = 0;
  // Whether the lines are opened as the site starts: a port that can never
  // be a line then ends the run (exit 1), one that may come up is waited
  // for. Otherwise each line opens on its first turn and is retried.
  virtual bool opens_lines_at_start() const = 0;

  // --- Showing and ending
  virtual std::unique_ptr<HostView> make_view(int status_fd, site::StatusOut::Mode mode) const = 0;
  // The status told to the service manager once the site runs.
  virtual std::string service_status(const Site& site) const = 0;
  // Why --timeout ran out for s (timeout seconds, --rounds rounds).
  virtual std::string gave_up(const DeviceSlot& s, const Site& site, long long timeout,
                              long long rounds) const = 0;
  // Why s did not complete its --rounds rounds (it stopped answering while
  // the others finished).
  virtual std::string short_of_rounds(const DeviceSlot& s, const Site& site,
                                      long long rounds) const = 0;
  // A device failed in a way the run cannot go on from.
  virtual std::string device_failed(const std::string& what) const = 0;
  // Stopped by a signal; least: the fewest rounds a device completed.
  virtual std::string stopped(long long least, long long rounds) const = 0;
};

// "the device refused its configuration[ in FILE]: why".
inline std::string refused_configuration(const DeviceConfig& d, const std::string& why) {
  return "the device refused its configuration" +
         (d.config_file.empty() ? std::string() : " in " + d.config_file) +
         (why.empty() ? std::string() : ": " + why);
}

// The form of smd-host --site: every message names its device or line.
std::unique_ptr<RunForm> site_file_form(const site::HostOptions& opt);

// "site NAME: N device(s) on M line(s)".
std::string site_summary(const Site& s);

// A site file's cache file of d: CACHE_DIR/NAME.cache, or empty without a
// cache_dir.
std::string cache_file_in_dir(const SiteConfig& cfg, const DeviceConfig& d);

}  // namespace site
