/*
 * Builds the site table as one string, without touching the terminal. The cells of all devices are
 * made first, and their widths decide how many columns are kept. The height then decides how many
 * devices get a row. A time passed in by the caller is used for the ages, so the result depends on
 * the arguments alone.
 */
#include "site/console/site_screen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "common/text_width.h"

namespace site {

namespace {

// One column of the table: its title, its alignment and the function that makes its cell from a
// device.
struct Column {
  const char* title;
  bool right;  // numbers are right-aligned
  std::function<std::string(const ShownDevice&)> cell;
};

// Time of the last good round and its age in whole seconds, such as "09:03:58 (5 s)", or "-" when
// there was none. A clock set back would make the age negative, so it is held at 0.
std::string age_text(const ShownDevice& d, norv::WallClock::time_point now) {
  if (!d.health.has_last_good) return "-";
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(now - d.health.last_good).count();
  return norv::clock_time_text(d.health.last_good) + " (" + std::to_string(std::max(0LL, s)) + " s)";
}

// A period of 0 or less means there is none to show.
std::string period_text(const ShownDevice& d) {
  if (d.health.round_period_s <= 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f s", d.health.round_period_s);
  return b;
}

// Counts display columns and not bytes, so names with characters beyond ASCII still line up. A
// text that is already wide enough comes back whole.
std::string pad(const std::string& s, int width, bool right) {
  const int w = norv::display_width(s);
  if (w >= width) return s;
  const std::string fill(static_cast<std::size_t>(width - w), ' ');
  return right ? fill + s : s + fill;
}

}  // namespace

std::string render_site_screen(const std::string& site_name, const std::vector<ShownDevice>& devices,
                               int width, int height, norv::WallClock::time_point now) {
  const auto num = [](long long v) { return std::to_string(v); };
  // In the order they are left out last: a narrow terminal keeps the name
  // and the state.
  const std::vector<Column> columns = {
      {"DEVICE", false, [](const ShownDevice& d) { return d.name; }},
      {"STATE", false, [](const ShownDevice& d) { return std::string(health_state_name(d.health.state)); }},
      {"LAST GOOD", false, [now](const ShownDevice& d) { return age_text(d, now); }},
      {"PERIOD", true, [](const ShownDevice& d) { return period_text(d); }},
      {"LINE", false, [](const ShownDevice& d) { return d.line; }},
      {"ADDR", true, [](const ShownDevice& d) { return std::to_string(d.address); }},
      {"ROUNDS", true, [num](const ShownDevice& d) { return num(d.health.rounds); }},
      {"CMDS", true, [num](const ShownDevice& d) { return num(d.health.commands); }},
      {"ANSWERS", true, [num](const ShownDevice& d) { return num(d.health.answers); }},
      {"TIMEOUTS", true, [num](const ShownDevice& d) { return num(d.health.timeouts); }},
      {"BAD", true, [num](const ShownDevice& d) { return num(d.health.bad_frames); }},
      {"RTN", true, [num](const ShownDevice& d) { return num(d.health.rtn_errors); }},
      {"LOST", true, [num](const ShownDevice& d) { return num(d.health.line_losses); }},
  };
  // Cells are made for devices that will not fit the height too, so column widths do not depend on
  // how many rows are shown.
  std::vector<std::vector<std::string>> cells(devices.size());
  std::vector<int> widths;
  for (const Column& c : columns) widths.push_back(norv::display_width(c.title));
  for (std::size_t i = 0; i < devices.size(); ++i)
    for (std::size_t c = 0; c < columns.size(); ++c) {
      cells[i].push_back(columns[c].cell(devices[i]));
      widths[c] = std::max(widths[c], norv::display_width(cells[i][c]));
    }
  // As many columns as fit, two blanks between them.
  std::size_t shown = columns.size();
  // Width of the first n columns with their gaps: widths 8, 9 and 16 give 8 + 11 + 18 = 37.
  // Columns are dropped from the right while this is too wide, but two are kept.
  const auto line_width = [&](std::size_t n) {
    int w = 0;
    for (std::size_t c = 0; c < n; ++c) w += widths[c] + (c ? 2 : 0);
    return w;
  };
  while (shown > 2 && line_width(shown) > width) --shown;
  const auto row = [&](const std::function<std::string(std::size_t)>& text) {
    std::string s;
    for (std::size_t c = 0; c < shown; ++c) {
      if (c) s += "  ";
      // A left-aligned last column is not padded, which avoids blanks at the line's end.
      s += c + 1 == shown && !columns[c].right ? text(c) : pad(text(c), widths[c], columns[c].right);
    }
    // Needed because the two columns that are kept can still be wider than the terminal.
    return norv::cut_to_width(s, width);
  };
  std::size_t answering = 0;
  for (const ShownDevice& d : devices)
    if (d.health.state == HealthState::Answering) ++answering;
  std::string out = norv::cut_to_width("smd-host  site " + site_name + "  " +
                                             std::to_string(devices.size()) + " device(s), " +
                                             std::to_string(answering) + " answering",
                                         width) +
                    "\n\n";
  out += row([&](std::size_t c) { return std::string(columns[c].title); }) + "\n";
  // Title, blank line and column titles take three lines; the rest is the
  // devices', less one for "N more" when they do not all fit.
  std::size_t rows = devices.size();
  if (height > 0) {
    // With height 10 there is room for 7 rows: 7 devices all fit, while 8 show 6 rows and "2
    // more". With height 3 the room is held at 1, so several devices leave just the line with the
    // count.
    const int room = std::max(1, height - 3);
    if (static_cast<int>(rows) > room) rows = static_cast<std::size_t>(std::max(0, room - 1));
  }
  for (std::size_t i = 0; i < rows; ++i) out += row([&](std::size_t c) { return cells[i][c]; }) + "\n";
  if (rows < devices.size())
    out += norv::cut_to_width("... " + std::to_string(devices.size() - rows) + " more device(s)",
                                width) +
           "\n";
  return out;
}

}  // namespace site
