#pragma once
// A site as the builder (site_builder.h) made it: its plug-ins, its lines
// (each a shared Line with the port it owns, and the simulated units a sim:
// line talks to) and its devices, in the site's order.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/line.h"
#include "sim/sim_service.h"
#include "site/config/site_file.h"
#include "site/device_slot.h"
#include "site/plugin_loader.h"

namespace site {

struct LineSlot {
  LineConfig cfg;
  // The simulated units go after the line that talks to them.
  std::unique_ptr<norvsim::Service> sim;
  std::unique_ptr<Line> line;
  std::string port_text;  // the port opened: the simulated unit's pty for a single device
  std::string label;  // in messages: "line NAME", or "port PORT" for a single device
  std::string text;   // the port as a person reads it, with its speed
  bool lost_told = false;
  bool open_failed_told = false;
  // Losses and reopenings so far, for the events file.
  long long losses = 0;
  long long reopenings = 0;
};

// One site as built from a site file. Destroyed devices first, then the
// lines (and their simulated units), then the plug-ins.
struct Site {
  SiteConfig cfg;
  std::map<std::string, std::unique_ptr<site::PluginLibrary>> plugins;
  std::vector<std::unique_ptr<LineSlot>> lines;
  std::vector<std::unique_ptr<DeviceSlot>> devices;
  ~Site() {
    devices.clear();
    lines.clear();
  }
};

}  // namespace site
