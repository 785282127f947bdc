/*
 * Turns the status of one round into text in three forms: a full terminal screen, a compact line
 * for plain output, and JSON lines. Each renderer first copies the published record bytes into a
 * typed image; when that fails it reports only the size of the record and still prints the rest,
 * such as alarms and queries. The screen and the compact line share the small formatting helpers,
 * while the JSON form writes raw numbers instead. Nothing is kept between calls, so the same
 * status and terminal size give the same layout.
 */
#include "tools/runner/status_view.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "record/norv_538_data.h"
#include "tools/runner/json_out.h"
#include "tools/runner/record_fields.h"

namespace runner {

namespace {

// The record, copied out of the published bytes; nullptr when the image is
// not a record of this layout.
struct Image {
  // Stays false on a size mismatch; r is then still zeroed, so callers must test ok before showing
  // its values as readings.
  bool ok = false;
  norv_538_Data_t r{};
  explicit Image(const std::string& bytes) {
    // The exact size is the only test of the layout. It must come before the copy, which reads
    // sizeof r bytes from the string whatever its length.
    if (bytes.size() != sizeof r) return;
    std::memcpy(&r, bytes.data(), sizeof r);
    ok = true;
  }
  // Limits the count found in the record to the size of the array, so a record claiming more
  // channels than it can hold does not send the loops past the end. A zero count gives no rows.
  int ac_channels() const {
    const int n = r.acDist.channel_count;
    return n < norv_538_Data_t::kAcChannels ? n : norv_538_Data_t::kAcChannels;
  }
  int modules() const {
    const int n = r.rc_channel_count;
    return n < norv_538_Data_t::kRcChannels ? n : norv_538_Data_t::kRcChannels;
  }
  // The second unit counts as present when at least one byte of its block is non-zero, alarm byte
  // included. A block of zeros is left out of the output rather than shown as 0.00 V.
  bool dc2() const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&r.dcDist2);
    for (std::size_t i = 0; i < sizeof r.dcDist2; ++i)
      if (p[i]) return true;
    return false;
  }
};

// The format must take exactly one double. snprintf stops at the buffer size, so a huge value is
// cut to 47 characters instead of overrunning.
std::string fmt(const char* f, double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// The mask keeps the result at two digits, which fits the buffer with its end mark: 5 gives "05"
// and 0x1F5 gives "f5".
std::string hex2(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFF);
  return buf;
}

// Only lengthens: text already wider than w is returned uncut, so an oversized value shifts its
// columns but loses no digits.
std::string pad(std::string s, std::size_t w) {
  if (s.size() < w) s.resize(w, ' ');
  return s;
}

// Both words are five characters wide, the trailing space included, so the labels after them line
// up.
const char* change_word(AlarmChange c) { return c == AlarmChange::Rose ? "RISE " : "CLEAR"; }

std::string alarm_label(const AlarmState& a) {
  return a.name + "  [" + a.id.signal_id + " " + a.id.key + " #" + std::to_string(a.id.number) +
         "] value " + a.value + " level " + std::to_string(a.level);
}

}  // namespace

std::string QueryResult::text() const { return ok ? float_text(value) : "refused: " + error; }

std::string alarm_news_line(const AlarmNews& n) {
  return std::string("alarm ") + (n.change == AlarmChange::Rose ? "rise " : "clear") + "  " +
         alarm_label(n.state);
}

namespace {
// Counts line ends, not terminal rows: a line wide enough to wrap still counts as one when the
// screen is fitted to the height.
std::size_t count_lines(const std::string& t) {
  std::size_t n = 0;
  for (char c : t)
    if (c == '\n') ++n;
  return n;
}
}  // namespace

std::string render_screen(const RoundStatus& s, int width, int height) {
  std::string o;                          // the screen down to the modules, then the rest
  std::string before;                     // the screen down to the modules
  std::vector<std::string> module_lines;  // one line per row of modules
  int per_line = 1;                       // modules in a row
  const int cell = 38;                    // columns of one module
  o += s.header + "\n";
  o += link_screen_lines(s.link);
  // The error count adds those left out of the list, so it can be larger than the number of
  // messages held in the status.
  o += (s.from_cache ? std::string("cached record") : "round " + std::to_string(s.round)) +
       "   " + s.time + "   " + std::to_string(s.commands) + " commands, " +
       std::to_string(s.errors.size() + s.errors_left_out) + " line errors (" +
       std::to_string(s.link.errors_total) +
       " since start)\n\n";
  const Image img(s.record);
  if (!img.ok) {
    o += "record of " + std::to_string(s.record.size()) + " bytes under data id " +
         std::to_string(s.data_id) + "\n";
  } else {
    const auto& r = img.r;
    // Prints the count as stored, while the loop below uses the limited one; a larger number here
    // than rows below means the record claims too many channels.
    o += "AC distribution: " + std::to_string(r.acDist.channel_count) + " input channel(s)\n";
    for (int i = 0; i < img.ac_channels(); ++i) {
      const auto& c = r.acChannel[i];
      o += "  input " + std::to_string(i + 1) + "   A " + fmt("%6.1f", c.a.get()) + " V   B " +
           fmt("%6.1f", c.b.get()) + " V   C " + fmt("%6.1f", c.c.get()) + " V   " +
           fmt("%5.2f", c.f.get()) + " Hz   alarm " + hex2(c.alarm[0]) + " " + hex2(c.alarm[1]) +
           " " + hex2(c.alarm[2]) + " " + hex2(c.alarm[3]) + "\n";
    }
    o += "\nRectifier modules: " + std::to_string(r.rc_channel_count) + "\n";
    // At least one module per row, even when the width is zero or less than a cell. A width of 80
    // gives 80 / 38 = 2.
    per_line = std::max(1, width / cell);
    std::string line;
    for (int j = 0; j < img.modules(); ++j) {
      const auto& m = r.rcChannel[j];
      std::string c = pad("#" + std::to_string(j + 1), 4) + fmt("%8.2f", m.value.get()) +
                      "  st " + hex2(m.status[0]) + " " + hex2(m.status[1]) + " " +
                      hex2(m.status[2]) + "  al " + hex2(m.alarm);
      // Two leading spaces plus 36 padded columns make up one 38-column cell, which keeps the
      // modules in columns from row to row.
      line += "  " + pad(c, cell - 2);
      if ((j + 1) % per_line == 0) {
        module_lines.push_back(line);
        line.clear();
      }
    }
    // Keeps a last row that is not full: with 5 modules at 2 per row, the loop stores two rows and
    // module 5 is added here.
    if (!line.empty()) module_lines.push_back(line);
    // The rest of the screen is collected apart, so the module lines can be
    // cut to fit the terminal.
    before.swap(o);
    o += "\nDC distribution\n";
    o += "  unit 1   " + fmt("%7.2f", r.dcDist.dc_v.get()) + " V   " +
         fmt("%8.2f", r.dcDist.dc_i.get()) + " A   alarm " + hex2(r.dcDist.alarm) + "\n";
    if (img.dc2())
      o += "  unit 2   " + fmt("%7.2f", r.dcDist2.dc_v.get()) + " V   " +
           fmt("%8.2f", r.dcDist2.dc_i.get()) + " A   alarm " + hex2(r.dcDist2.alarm) + "\n";
  }
  o += "\nActive alarms: " + std::to_string(s.active.size()) + "\n";
  // Caps the list so that a burst of alarms does not fill the screen; with 15 active, 12 are
  // listed and the next line says 3 more.
  const std::size_t max_active = 12;
  for (std::size_t i = 0; i < s.active.size() && i < max_active; ++i)
    o += "  " + alarm_label(s.active[i]) + "\n";
  if (s.active.size() > max_active)
    o += "  ... and " + std::to_string(s.active.size() - max_active) + " more\n";
  if (!s.recent.empty()) {
    o += "\nRecent changes\n";
    for (const AlarmNews& n : s.recent)
      o += "  round " + std::to_string(n.round) + "  " + (n.clock.empty() ? "" : n.clock + "  ") +
           change_word(n.change) + "  " +
           alarm_label(n.state) + "\n";
  }
  if (!s.queries.empty()) {
    o += "\nQueries\n";
    for (const auto& q : s.queries) o += "  " + q.key + " = " + q.text() + "\n";
  }
  if (!s.errors.empty()) {
    o += "\nLine errors this round\n";
    // At most five messages are listed; the count near the top of the screen still covers the
    // others.
    for (std::size_t i = 0; i < s.errors.size() && i < 5; ++i) o += "  " + s.errors[i] + "\n";
  }
  // Too tall for the terminal: fewer module rows first, then cut the end.
  std::size_t rows = module_lines.size();
  // Lines that cannot be given up at this stage. For an unreadable record the first part is empty,
  // there are no module rows, and the whole text is in o.
  const std::size_t fixed = count_lines(before) + count_lines(o);
  if (height > 0 && fixed + rows > static_cast<std::size_t>(height) && rows > 1) {
    // The extra 1 reserves a line for the notice about hidden modules. With height 24, 20 fixed
    // lines and 8 rows, room is 3, and 20 + 3 + 1 fills the 24 lines. The comparison comes before
    // the subtraction because these are unsigned and would wrap; one row is kept even when nothing
    // fits.
    const std::size_t room = static_cast<std::size_t>(height) > fixed + 1
                                 ? static_cast<std::size_t>(height) - fixed - 1
                                 : 1;
    rows = room < rows ? room : rows;
  }
  std::string screen = before;
  for (std::size_t i = 0; i < rows; ++i) screen += module_lines[i] + "\n";
  if (rows < module_lines.size()) {
    // Modules, not rows: 3 rows of 2 show 6, so the notice starts at module 7.
    const std::size_t shown = rows * static_cast<std::size_t>(per_line);
    screen += "  ... modules " + std::to_string(shown + 1) + " and on not shown (too few lines; " +
              "--json shows them)\n";
  }
  screen += o;
  // Last resort when dropping module rows was not enough. A height of zero or less means no limit.
  if (height > 0 && count_lines(screen) > static_cast<std::size_t>(height)) {
    std::size_t pos = 0;
    // Finds the end of line height - 1, leaving the last line for the dots. The test above
    // guarantees more line ends than that, so find cannot fail here; at height 1 the loop does not
    // run and only the dots remain.
    for (int i = 0; i < height - 1; ++i) pos = screen.find('\n', pos) + 1;
    screen.resize(pos);
    screen += "...\n";
  }
  return screen;
}

std::string render_lines(const RoundStatus& s) {
  std::string o = (s.from_cache ? std::string("cached") : "round " + std::to_string(s.round)) +
                  " " + s.time;
  const Image img(s.record);
  if (!img.ok) {
    o += " record " + std::to_string(s.record.size()) + " bytes";
  } else {
    const auto& r = img.r;
    o += " AC";
    if (img.ac_channels() == 0) o += " -";
    for (int i = 0; i < img.ac_channels(); ++i) {
      const auto& c = r.acChannel[i];
      o += (i ? " | " : " ") + fmt("%.1f", c.a.get()) + "/" + fmt("%.1f", c.b.get()) + "/" +
           fmt("%.1f", c.c.get()) + " V " + fmt("%.2f", c.f.get()) + " Hz";
    }
    o += "; RC " + std::to_string(r.rc_channel_count) + " modules";
    o += "; DC " + fmt("%.2f", r.dcDist.dc_v.get()) + " V " + fmt("%.2f", r.dcDist.dc_i.get()) +
         " A";
    if (img.dc2())
      o += " | " + fmt("%.2f", r.dcDist2.dc_v.get()) + " V " + fmt("%.2f", r.dcDist2.dc_i.get()) +
           " A";
  }
  o += "; " + std::to_string(s.commands) + " commands; alarms " + std::to_string(s.active.size());
  if (!s.errors.empty())
    o += "; " + std::to_string(s.errors.size() + s.errors_left_out) + " line errors (last: " +
         s.errors.back() + ")";
  // Outside the test for errors in this round, so the total also appears in quiet rounds once an
  // error has occurred.
  if (s.link.errors_total > 0)
    o += "; " + std::to_string(s.link.errors_total) + " line errors since start";
  if (s.link.stale) o += "; values stale";
  for (const auto& q : s.queries) o += "; " + q.key + "=" + q.text();
  o += "\n";
  // Uses the changes of the status, not the recent list that the screen shows; each gets its own
  // line after the round line.
  for (const AlarmNews& n : s.changes) o += alarm_news_line(n) + "\n";
  return o;
}

// Writes one JSON object per line: the round first, then one for each alarm change, so a reader
// can parse the output line by line.
std::string render_status_json(const RoundStatus& s) {
  std::string o = "{\"event\":\"round\",\"round\":" + std::to_string(s.round) +
                  ",\"cached\":" + (s.from_cache ? "true" : "false") +
                  ",\"time\":" + json_string(s.time) + ",\"commands\":" +
                  std::to_string(s.commands) + ",\"errors\":[";
  for (std::size_t i = 0; i < s.errors.size(); ++i) o += (i ? "," : "") + json_string(s.errors[i]);
  o += "],\"errors_left_out\":" + std::to_string(s.errors_left_out) +
       ",\"errors_total\":" + std::to_string(s.link.errors_total) +
       ",\"link\":" + link_json(s.link);
  const Image img(s.record);
  // A readable record gives the ac, modules and dc keys; otherwise they are absent and record_size
  // takes their place, so readers must not count on them.
  if (img.ok) {
    const auto& r = img.r;
    o += ",\"ac\":[";
    for (int i = 0; i < img.ac_channels(); ++i) {
      const auto& c = r.acChannel[i];
      o += std::string(i ? "," : "") + "{\"a\":" + json_number(c.a.get()) +
           ",\"b\":" + json_number(c.b.get()) + ",\"c\":" + json_number(c.c.get()) +
           ",\"f\":" + json_number(c.f.get()) + "}";
    }
    o += "],\"modules\":[";
    for (int j = 0; j < img.modules(); ++j) {
      const auto& m = r.rcChannel[j];
      // Status and alarm bytes are written as decimal numbers here, while the screen shows them in
      // hex: 1f there is 31 here.
      o += std::string(j ? "," : "") + "{\"value\":" + json_number(m.value.get()) +
           ",\"status\":[" + std::to_string(m.status[0]) + "," + std::to_string(m.status[1]) +
           "," + std::to_string(m.status[2]) + "],\"alarm\":" + std::to_string(m.alarm) + "}";
    }
    o += "],\"dc\":[{\"v\":" + json_number(r.dcDist.dc_v.get()) +
         ",\"i\":" + json_number(r.dcDist.dc_i.get()) + "}";
    if (img.dc2())
      o += ",{\"v\":" + json_number(r.dcDist2.dc_v.get()) +
           ",\"i\":" + json_number(r.dcDist2.dc_i.get()) + "}";
    o += "]";
  } else {
    o += ",\"record_size\":" + std::to_string(s.record.size());
  }
  o += ",\"active_alarms\":" + std::to_string(s.active.size()) + ",\"queries\":[";
  for (std::size_t i = 0; i < s.queries.size(); ++i) {
    const QueryResult& q = s.queries[i];
    // Each query carries either a value or an error, never both, so the key that is present tells
    // the outcome.
    o += std::string(i ? "," : "") + "{\"key\":" + json_string(q.key) +
         (q.ok ? ",\"value\":" + json_number(q.value) : ",\"error\":" + json_string(q.error)) + "}";
  }
  o += "]}\n";
  for (const AlarmNews& n : s.changes)
    o += "{\"event\":\"alarm_change\",\"change\":" +
         std::string(n.change == AlarmChange::Rose ? "\"rise\"" : "\"clear\"") +
         ",\"round\":" + std::to_string(n.round) + ",\"level\":" + std::to_string(n.state.level) +
         ",\"key\":" + json_string(n.state.id.key) + ",\"signal_id\":" +
         json_string(n.state.id.signal_id) + ",\"number\":" + std::to_string(n.state.id.number) +
         ",\"name\":" + json_string(n.state.name) + ",\"value\":" + json_string(n.state.value) +
         "}\n";
  return o;
}

}  // namespace runner
