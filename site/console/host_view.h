#pragma once
// What the person or program reading smd-host's output sees of a running
// site: the site host tells its view what happened, the view decides how it
// shows (a screen on a terminal, one line per round, JSON lines) and where
// messages go. One view for a single-device run, which keeps the bench
// host's forms, one for a site file, where every line names its device.
#include <cstdint>
#include <string>
#include <vector>

#include "site/state/link_state.h"
#include "site/console/status_view.h"
#include "site/state/device_health.h"

namespace site {

// One device as a screen shows it, as of one moment.
struct ShownDevice {
  std::string name;
  std::string line;         // the line's name
  std::string line_text;    // the line as a person reads it: "/dev/ttyUSB0 at 9600 baud"
  std::string device_type;
  int address = -1;
  std::uint32_t data_id = 0;
  bool line_open = false;
  DeviceHealth health;
  site::LinkStatus link;
};

class HostView {
 public:
  virtual ~HostView() = default;

  // The site is built and about to run; devices in the site's order.
  virtual void started(const std::string& site_name, std::size_t lines,
                       const std::vector<ShownDevice>& devices) = 0;
  // A message for the person at the host, of one device (device names it)
  // or of the site (device empty).
  virtual void note(const std::string& device, const std::string& msg) = 0;
  // A device completed a round, or shows the record loaded from its cache
  // (st.from_cache). st is complete: round, link, active alarms, changes.
  virtual void round(std::size_t index, const std::string& device, site::RoundStatus& st,
                     const DeviceHealth& health) = 0;
  // The unit's communication state changed; msg tells the change (may be
  // empty), event_line is the "link" event as the events file has it
  // (without the device).
  virtual void link_changed(std::size_t index, const std::string& device,
                            const site::LinkStatus& before, const site::LinkStatus& now,
                            const std::string& msg, const std::string& event_line) = 0;
  // A control given on the command line ended: text for people, json_line
  // the "control" event (without the device).
  virtual void control(std::size_t index, const std::string& device, const std::string& text,
                       const std::string& json_line) = 0;
  // Once a second and after a change: every device as of now. A screen
  // redraws; lines and JSON show nothing.
  virtual void tick(const std::vector<ShownDevice>& devices) = 0;
  // Whether the view redraws on its own (tick is wanted once a second).
  virtual bool wants_ticks() const = 0;
  // The reader of the status has gone (a closed pipe).
  virtual bool broken() const = 0;
  // The host ends: a screen leaves the shell a fresh line.
  virtual void end() = 0;
};

}  // namespace site
