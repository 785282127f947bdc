#pragma once
// smd-host --site FILE: every device of a site in one process. Each line of
// the site is a shared Line (host/line.h); one EventLoop drives them all.
// Each device comes from its plug-in, gets its configuration with its
// address, and reports through a sink of its own, so every output (status
// lines, JSON, events, history rows, cache files) carries its name.
#include <functional>
#include <string>

#include "site/config/options.h"
#include "site/state/control_desk.h"
#include "site/state/device_health.h"
#include "site/config/site_file.h"
#include "site/state/site_state.h"

namespace site {

// Runs the site of opt.site, or without it the site of one device the
// single-device options make (--port, --config, ...: a single-device run
// goes the same way, with the single-device messages, status forms and
// --query, --control and --cache), until every device has completed
// --rounds rounds (and the command line's controls have ended), a stop
// signal arrives or --timeout runs out for a device; returns the exit
// status (0 done, 1 a resource cannot be used, 2 a bad site file or
// option, 3 gave up, 4 interrupted before --rounds). SIGHUP reads the site
// file again: a good one replaces the devices, a bad one is refused with
// its reason and the running site goes on. With a board, every device's
// health is kept there after each turn of the loop, for readers on other
// threads.
//
// The outputs that carry the site off the site (HTTP, MQTT) are the
// program's: it hands them in as SiteOutputs. start() is called once the
// site runs, with the site file, the state the site host keeps up to date
// and the desk that runs remote controls on the lines; false with err stops
// the host with exit status 1. What start() has to tell people (where a
// server listens) it says through note(), called on the same thread, which
// puts it where the host's messages go (the screen's message line on a
// terminal, standard error otherwise). After SIGHUP loaded a file whose outputs
// differ (changed() says so), stop() and start() are called again; a start
// that fails then is reported and the site goes on without them. stop() is
// called before the site host ends.
struct SiteOutputs {
  using Note = std::function<void(const std::string&)>;
  std::function<bool(const SiteConfig&, SiteState&, ControlDesk&, const Note& note,
                     std::string& err)>
      start;
  std::function<bool(const SiteConfig& running, const SiteConfig& next)> changed;
  std::function<void()> stop;
};

int run_site(const site::HostOptions& opt, HealthBoard* board = nullptr,
             const SiteOutputs* outputs = nullptr);

// Why the options cannot go with --site (they name a device, which the site
// file does), or empty. --query asks every device of the site; --max-age,
// --retry-interval, --cache-max-age and --history-keep-days, like --history
// and --events, win over the site file's settings; --trace records a site of
// one line.
std::string site_option_conflict(const site::HostOptions& opt);

// The command line's settings over a site file's.
void apply_option_overrides(const site::HostOptions& opt, SiteConfig& cfg);

}  // namespace site
