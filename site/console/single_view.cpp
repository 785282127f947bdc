/*
 * Shows a run of one device in the form that the output mode asks for: a redrawn screen, plain
 * lines or JSON lines. The host's calls arrive here, and on a screen they update the stored device
 * state or the DeviceScreen and then end in redraw(). In the other two modes rounds and controls
 * are written straight out, while messages go through the log function.
 */
#include "site/console/single_view.h"

#include <unistd.h>

#include "common/log_text.h"

namespace site {

// A negative address means none and is left out. Type T with data id 7 and address 3 gives
// "smd-host  T  data id 7  address 3".
std::string device_header(const ShownDevice& d) {
  // Two lines, so each fits an 80-column terminal.
  return "smd-host  " + d.device_type + "  data id " + std::to_string(d.data_id) +
         (d.address >= 0 ? "  address " + std::to_string(d.address) : std::string()) +
         "\nline " + d.line_text;
}

SingleView::SingleView(int status_fd, site::StatusOut::Mode mode) : out_(status_fd, mode) {}

void SingleView::started(const std::string&, std::size_t, const std::vector<ShownDevice>& devices) {
  // With no device has_last_ stays false, and redraw() then draws nothing.
  if (devices.empty()) return;
  last_ = devices.front();
  has_last_ = true;
  screen_.set_header(device_header(last_));
  // The screen's header says as much.
  if (!screen())
    norv::say("polling " + last_.device_type + " (data id " + std::to_string(last_.data_id) +
                ") on " + last_.line_text);
  else
    redraw();
}

void SingleView::note(const std::string&, const std::string& msg) {
  if (!screen()) {
    norv::say(msg);
    return;
  }
  screen_.message(msg);
  // When standard error is no terminal, for example sent to a file, the message is logged there as
  // well. On a terminal that would write into the screen.
  if (!isatty(STDERR_FILENO)) norv::say(msg);
  redraw();
}

void SingleView::round(std::size_t, const std::string&, site::RoundStatus& st,
                       const DeviceHealth& health) {
  switch (out_.mode()) {
    case site::StatusOut::Mode::Screen:
      screen_.round(st);
      // draw() takes health and link from last_ and not from the round, so both are set before the
      // redraw.
      last_.health = health;
      last_.link = st.link;
      redraw();
      break;
    case site::StatusOut::Mode::Lines: out_.write(site::render_lines(st)); break;
    case site::StatusOut::Mode::Json: out_.write(site::render_status_json(st)); break;
  }
}

void SingleView::link_changed(std::size_t, const std::string&, const site::LinkStatus& before,
                              const site::LinkStatus& now, const std::string& msg,
                              const std::string& event_line) {
  if (out_.mode() == site::StatusOut::Mode::Json) out_.write(event_line + "\n");
  // Line mode tells what is news: trouble, values gone stale and the way
  // back; not the first round, nor a cached record (its line says "cached").
  const auto troubled = [](const site::LinkStatus& l) {
    // Stale values count only after a good round, so a device that is stale because it has just
    // started is not in trouble.
    return (l.stale && l.has_last_good) || l.state == site::LinkState::Stalled ||
           l.state == site::LinkState::Failing;
  };
  // Looking at both states lets the recovery through: from Failing to a good state only before is
  // troubled, and the line is still written.
  if (out_.mode() == site::StatusOut::Mode::Lines && (troubled(before) || troubled(now)))
    out_.write(site::link_line(now) + "\n");
  last_.link = now;
  // note() redraws by itself, so the plain redraw is for a change without a message.
  if (!msg.empty()) note(std::string(), msg);
  else if (screen()) redraw();
}

void SingleView::control(std::size_t, const std::string&, const std::string& text,
                         const std::string& json_line) {
  switch (out_.mode()) {
    case site::StatusOut::Mode::Screen:
      screen_.control(text);
      redraw();
      break;
    case site::StatusOut::Mode::Lines: out_.write(text + "\n"); break;
    case site::StatusOut::Mode::Json: out_.write(json_line + "\n"); break;
  }
}

void SingleView::tick(const std::vector<ShownDevice>& devices) {
  if (devices.empty()) return;
  last_ = devices.front();
  has_last_ = true;
  if (screen()) redraw();
}

void SingleView::redraw() {
  if (!screen() || !has_last_) return;
  screen_.draw(out_, last_);
}

void SingleView::end() {
  // The screen's last line has no line end: leave the shell a fresh line.
  if (screen()) out_.write("\n");
}

}  // namespace site
