#pragma once
// The screen of one device on a terminal: its header (device, line), the
// latest round (values, modules, alarms, queries), the communication state,
// its health, the controls given on the command line and the latest
// message. Redrawn in place, fitted to the terminal's width and height.
#include <deque>
#include <string>
#include <vector>

#include "site/console/status_out.h"
#include "site/console/status_view.h"
#include "site/console/host_view.h"

namespace site {

class DeviceScreen {
 public:
  // header: the screen's first lines ("smd-host  TYPE  data id N ...").
  void set_header(std::string header) { header_ = std::move(header); }
  const std::string& header() const { return header_; }
  // A round (or the cached record) to show from now on; its alarm changes
  // join the latest ones.
  void round(site::RoundStatus& st);
  void control(const std::string& text) { controls_.push_back(text); }
  // The message line: the time of day and the text.
  void message(const std::string& msg);
  // Draws the screen for the device as of now.
  void draw(site::StatusOut& out, const ShownDevice& d);

 private:
  std::string header_;
  bool has_round_ = false;
  site::RoundStatus last_;
  std::deque<site::AlarmNews> recent_;
  std::vector<std::string> controls_;
  std::string message_;
};

// One line of a device's health: "health answering, last good 09:03:58,
// round 1.0 s; 12 commands, 12 answers, 0 time-outs, 0 bad frames, 0 RTN
// errors, 0 line losses".
std::string health_line(const DeviceHealth& h);

}  // namespace site
