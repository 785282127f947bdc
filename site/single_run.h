#pragma once
// A single-device run (smd-host without --site) as a site of one device:
// the options make the site's one line and device, with the messages and
// exit statuses a single-device run has always given for its options.
#include <memory>
#include <string>

#include <json/json.h>

#include "site/config/options.h"
#include "site/config/site_file.h"
#include "site/run_form.h"

namespace site {

struct SingleRun {
  SiteConfig cfg;            // one line, one device
  Json::Value settings;      // what the device is initialised with (--config, --address)
  std::string config_file;   // --config, for messages
};

// Builds the site of one device from the options. Returns 0, or the exit
// status (1 or 2) with a one-line reason in err. Warnings of the
// configuration (keys nothing reads, ...) are said on standard error.
int single_run_from_options(const site::HostOptions& opt, SingleRun& out, std::string& err);

// The form of a single-device run (run_form.h): its messages name no device
// or line ("bad port PORT: ...", "cannot open port PORT ..."), its view is
// the single-device one, its port is opened as it starts, its simulated
// unit is on a pseudo-terminal, and its one device gets the settings, the
// cache file (--cache) and the controls (--control) of the command line.
std::unique_ptr<RunForm> single_device_form(const site::HostOptions& opt, SingleRun run);

// Whether a port that failed to open may open later: a TCP server may start,
// a serial adapter may be plugged in. A path that names something other than
// a character device, a device that is no serial line, a speed the line
// cannot take, a line this user may not open and a line another program
// holds stay as they are.
bool port_may_come_back(const std::string& spec, const std::string& error);

}  // namespace site
