/*
 * Shows a run of a whole site, naming the device in the lines it writes. A copy of the devices'
 * state is kept and updated by rounds, link changes and ticks, and redraw() paints from it. A site
 * with a single device is drawn by the DeviceScreen, a larger one as a table. In JSON mode the
 * device name is put into each object, and in line mode it goes in front of each line.
 */
#include "site/console/site_view.h"

#include <unistd.h>

#include <algorithm>

#include "common/clock_text.h"
#include "site/storage/event_log.h"
#include "common/json_out.h"
#include "common/log_text.h"
#include "site/console/single_view.h"
#include "site/console/site_screen.h"

namespace site {

std::string with_device(const std::string& line, const std::string& name) {
  std::string out;
  with_device(line, name, out);
  return out;
}

// The name is written through the JSON string function, so quotes or backslashes in it cannot
// break the object.
void with_device(const std::string& line, const std::string& name, std::string& out) {
  site::events::with_members(line, out, [&](std::string& o) {
    o += "\"device\":";
    norv::append_json_string(o, name);
  });
}

SiteView::SiteView(int status_fd, site::StatusOut::Mode mode) : out_(status_fd, mode) {}

void SiteView::started(const std::string& site_name, std::size_t lines,
                       const std::vector<ShownDevice>& devices) {
  site_name_ = site_name;
  devices_ = devices;
  // The DeviceScreen is used just for a site of one device, so otherwise it needs no header.
  if (devices_.size() == 1) one_.set_header(device_header(devices_.front()));
  const std::string msg = "site " + site_name + ": " + std::to_string(devices.size()) +
                          " device(s) on " + std::to_string(lines) + " line(s)";
  if (screen()) message_.clear();
  // Comes after devices_ is set, because note() redraws from it.
  note(std::string(), msg);
}

void SiteView::note(const std::string& device, const std::string& msg) {
  const std::string text = device.empty() ? msg : device + ": " + msg;
  if (!screen()) {
    norv::say(text);
    return;
  }
  // The text is kept in two places, since redraw() uses message_ for the table and the
  // DeviceScreen's own message for a single device.
  message_ = norv::clock_time_text(norv::WallClock::now()) + "  " + text;
  one_.message(text);
  if (!isatty(STDERR_FILENO)) norv::say(text);
  redraw();
}

void SiteView::round(std::size_t index, const std::string& device, site::RoundStatus& st,
                     const DeviceHealth& health) {
  // An index outside the known devices changes no stored state, but the round is still written in
  // the line and JSON modes.
  if (index < devices_.size()) {
    devices_[index].health = health;
    devices_[index].link = st.link;
  }
  switch (out_.mode()) {
    case site::StatusOut::Mode::Screen:
      // The DeviceScreen holds one round and one alarm history, so rounds of several devices would
      // mix there.
      if (devices_.size() == 1) one_.round(st);
      redraw();
      break;
    case site::StatusOut::Mode::Json: {
      const std::string text = site::render_status_json(st);
      const std::string h = health_json(health);
      std::string out;
      std::size_t pos = 0;
      bool first = true;
      while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        // A last line without a line end is taken up to the end of the text; pos then passes the
        // size and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string one = text.substr(pos, nl - pos);
        // The round object carries the device's health.
        if (first && !one.empty() && one.back() == '}')
          one = one.substr(0, one.size() - 1) + ",\"health\":" + h + "}";
        // Health goes into the first line alone, by replacing its closing brace: {"a":1} becomes
        // {"a":1,"health":...}. The lines after it just get the device name.
        first = false;
        out += with_device(one, device) + "\n";
        pos = nl + 1;
      }
      out_.write(out);
      break;
    }
    case site::StatusOut::Mode::Lines: {
      // Made in buffers that keep their storage: a quiet round's line costs
      // no allocation.
      std::string& text = lines_text_;
      site::render_lines(st, text);
      std::string& out = lines_out_;
      // The buffer still holds the previous round's lines.
      out.clear();
      std::size_t pos = 0;
      while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        // For device "d1" the text "x" and "y" on two lines becomes "d1 x" and "d1 y".
        out += device;
        out += ' ';
        out.append(text, pos, nl - pos);
        out += '\n';
        pos = nl + 1;
      }
      out_.write(out);
      break;
    }
  }
}

// The earlier state is not used. In line mode a change shows only through msg, which note() logs.
void SiteView::link_changed(std::size_t index, const std::string& device,
                            const site::LinkStatus&, const site::LinkStatus& now,
                            const std::string& msg, const std::string& event_line) {
  if (index < devices_.size()) devices_[index].link = now;
  if (out_.mode() == site::StatusOut::Mode::Json) out_.write(with_device(event_line, device) + "\n");
  if (!msg.empty()) note(device, msg);
  else if (screen()) redraw();
}

void SiteView::control(std::size_t, const std::string& device, const std::string& text,
                       const std::string& json_line) {
  switch (out_.mode()) {
    case site::StatusOut::Mode::Screen:
      // Stored before note(), whose redraw then already shows it among the controls.
      if (devices_.size() == 1) one_.control(text);
      note(device, text);
      break;
    case site::StatusOut::Mode::Lines: out_.write(device + " " + text + "\n"); break;
    case site::StatusOut::Mode::Json: out_.write(with_device(json_line, device) + "\n"); break;
  }
}

void SiteView::tick(const std::vector<ShownDevice>& devices) {
  devices_ = devices;
  if (screen()) redraw();
}

// Does nothing off a screen or before devices are known, so callers may call it freely.
void SiteView::redraw() {
  if (!screen() || devices_.empty()) return;
  if (devices_.size() == 1) {
    one_.draw(out_, devices_.front());
    return;
  }
  const int width = out_.width();
  std::string tail;
  if (!message_.empty()) tail += "\n" + site::cut_to_chars(message_, width);
  tail += "\nCtrl-C ends the host.";
  int height = out_.height();
  if (height > 0) {
    // With a message the tail has two line ends and counts as 3 lines, so a 24-line terminal
    // leaves 21 for the table; without one it leaves 22. The table gets at least 4, even on a very
    // low terminal.
    const int tail_lines = static_cast<int>(std::count(tail.begin(), tail.end(), '\n')) + 1;
    height = std::max(4, height - tail_lines);
  }
  out_.screen(render_site_screen(site_name_, devices_, width, height, norv::WallClock::now()) +
              tail);
}

void SiteView::end() {
  // The drawn text ends without a line end, so the shell's prompt would otherwise follow it on the
  // same line.
  if (screen()) out_.write("\n");
}

}  // namespace site
