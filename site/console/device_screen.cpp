/*
 * Composes the text screen of one device and hands it to the status output. round() keeps the
 * latest round and a short history of alarm changes, control() and message() keep lines of text,
 * and draw() joins these with the health and link state its caller passes in. Until draw() is
 * called nothing new appears. Before the first round a waiting text takes the place of the values.
 */
#include "site/console/device_screen.h"

#include <algorithm>
#include <cstdio>

#include "common/clock_text.h"

namespace site {

namespace {
constexpr std::size_t kRecentChanges = 8;
}  // namespace

std::string health_line(const DeviceHealth& h) {
  std::string s = std::string("health ") + health_state_name(h.state);
  if (h.has_last_good) s += ", last good " + norv::clock_time_text(h.last_good);
  if (h.round_period_s > 0) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", h.round_period_s);
    s += std::string(", round ") + b + " s";
  }
  s += "; " + std::to_string(h.commands) + " commands, " + std::to_string(h.answers) +
       " answers, " + std::to_string(h.timeouts) + " time-outs, " +
       std::to_string(h.bad_frames) + " bad frames, " + std::to_string(h.rtn_errors) +
       " RTN errors, " + std::to_string(h.line_losses) + " line losses";
  return s;
}

// Also fills in the caller's st: the collected alarm changes and the header are written to it
// before the copy is kept.
void DeviceScreen::round(site::RoundStatus& st) {
  for (const site::AlarmNews& n : st.changes) {
    recent_.push_back(n);
    while (recent_.size() > kRecentChanges) recent_.pop_front();
  }
  st.recent.assign(recent_.begin(), recent_.end());
  st.header = header_;
  last_ = st;
  has_round_ = true;
}

void DeviceScreen::message(const std::string& msg) {
  message_ = norv::clock_time_text(norv::WallClock::now()) + "  " + msg;
}

void DeviceScreen::draw(site::StatusOut& out, const ShownDevice& d) {
  const int width = out.width();
  std::string tail;
  if (has_round_ && !controls_.empty()) {
    tail += "\nControls\n";
    for (const auto& l : controls_) tail += "  " + l + "\n";
  }
  tail += "\n" + site::cut_to_chars(health_line(d.health), width);
  if (!message_.empty()) tail += "\n" + site::cut_to_chars(message_, width);
  tail += "\nCtrl-C ends the host.";
  if (!has_round_) {
    out.screen(header_ + "\n" + site::link_screen_lines(d.link) +
               (d.line_open ? "\nwaiting for the first round...\n"
                            : "\nwaiting for the port to open...\n") +
               tail);
    return;
  }
  // The last line has no line end, so a full screen does not scroll.
  int height = out.height();
  if (height > 0) {
    // Line ends plus one, as the last line has none. With no controls and no message the tail has
    // two, so it counts as 3 lines and a 24-line terminal leaves 21 for the round.
    const int tail_lines = static_cast<int>(std::count(tail.begin(), tail.end(), '\n')) + 1;
    height = std::max(4, height - tail_lines);
  }
  // A copy, so that the link state of this moment replaces the one stored with the round; it can
  // change between rounds.
  site::RoundStatus st = last_;
  st.link = d.link;
  out.screen(site::render_screen(st, width, height) + tail);
}

}  // namespace site
