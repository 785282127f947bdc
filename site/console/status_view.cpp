/*
 * Turns one RoundStatus into text in three forms: a screen fitted to a width and height, a compact
 * line, and JSON lines. Each renderer first copies the record's bytes into an Image and gives only
 * the record's size when they do not fit the layout. The screen is collected in parts (the top,
 * the module rows, the middle, the rest), so rows can be dropped between them once the heights are
 * known. The renderers leave the status as it is; add_error and clear_round are what change it
 * from round to round.
 */
#include "site/console/status_view.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <cstdio>
#include <cstring>

#include "record/norv_538_data.h"
#include "common/json_out.h"
#include "record/alarm_names.h"
#include "record/record_fields.h"
#include "common/text_width.h"
#include "record/unit_states.h"

namespace site {

namespace {

// The record, copied out of the published bytes; nullptr when the image is
// not a record of this layout.
struct Image {
  bool ok = false;
  norv_538_Data_t r{};
  explicit Image(const std::string& bytes) {
    // Only a byte count of exactly the struct's size is taken; otherwise r stays zeroed and ok
    // false, so ok has to be tested before r is read.
    if (bytes.size() != sizeof r) return;
    std::memcpy(&r, bytes.data(), sizeof r);
    ok = true;
  }
  int ac_channels() const {
    // The count comes from the record and may be larger than the array, so it is capped before it
    // bounds a loop over acChannel. The screen prints the uncapped count.
    const int n = r.acDist.channel_count;
    return n < norv_538_Data_t::kAcChannels ? n : norv_538_Data_t::kAcChannels;
  }
  int modules() const {
    // Capped in the same way for rcChannel; the texts print rc_channel_count itself, so they can
    // name more modules than are listed.
    const int n = r.rc_channel_count;
    return n < norv_538_Data_t::kRcChannels ? n : norv_538_Data_t::kRcChannels;
  }
  // Whether the second DC sub-record holds anything (a byte other than 0).
  bool dc2() const {
    // Raw bytes are compared, so a unit whose readings are zero still counts as present when one
    // other byte is set.
    static const unsigned char kZeros[sizeof r.dcDist2] = {};
    return std::memcmp(&r.dcDist2, kZeros, sizeof r.dcDist2) != 0;
  }
};

std::string fmt(const char* f, double v) {
  // snprintf stops at 47 characters and still ends the text, so a huge value is shortened.
  char buf[48];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Pads by bytes, which equal columns for ASCII only; text already longer than w is not cut.
std::string pad(std::string s, std::size_t w) {
  if (s.size() < w) s.resize(w, ' ');
  return s;
}

const char* change_word(AlarmChange c) { return c == AlarmChange::Rose ? "RISE " : "CLEAR"; }

// The device's name, then the English name when the alarm is a known one.
std::string alarm_names(const AlarmState& a) {
  const std::string english = norv::english_alarm_name(a.name);
  return english.empty() ? a.name : a.name + " (" + english + ")";
}

std::string alarm_label(const AlarmState& a) {
  return alarm_names(a) + "  [" + a.id.signal_id + " " + a.id.key + " #" +
         std::to_string(a.id.number) +
         "] value " + a.value + " level " + std::to_string(a.level);
}

// Columns of one module on the screen: in detail (value, on/off, charge
// mode, alarms), or its value only with a mark.
constexpr int kDetailCell = 40;
// Two blanks of gap and 12 columns of content: "#12 " takes 4, the value 5, " A" 2 and the mark 1.
constexpr int kCompactCell = 14;

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Pads by display columns instead of bytes, so cells with wide characters still line up.
std::string pad_to_width(std::string s, int w) {
  const int have = norv::display_width(s);
  if (have < w) s.append(static_cast<std::size_t>(w - have), ' ');
  return s;
}

std::string detail_cell(int j, const norv_rc_channel_t& m) {
  const norv::ModuleState st = norv::module_state(m);
  // Limiting goes ahead of the alarms, so it is the last of these words to be lost when the cell
  // is cut at its right end.
  std::vector<std::string> words = st.alarms;
  if (st.limiting) words.insert(words.begin(), "limiting");
  return pad("#" + std::to_string(j + 1), 4) + fmt("%6.2f", m.value.get()) + " A " +
         pad(st.power, 3) + " " + pad(st.charge, 8) + "  " + norv::alarm_words(words);
}

// "#12  8.2 A" and a mark: "!" for a module with an alarm, "-" for one
// that is off; the summary line says which.
std::string compact_cell(int j, const norv_rc_channel_t& m) {
  const norv::ModuleState st = norv::module_state(m);
  // An alarm wins over off: a module that is off and has an alarm shows "!".
  const char* mark = !st.alarms.empty() ? "!" : st.power != "on" ? "-" : "";
  return pad("#" + std::to_string(j + 1), 4) + fmt("%5.1f", m.value.get()) + " A" + mark;
}

// One line over all modules: how many are on and off, in which charge mode,
// limiting, and which modules have which alarm.
std::string module_summary(const norv_538_Data_t& r, int modules) {
  struct Tally {
    std::string word;
    int count = 0;
    std::string modules;  // " #2 #7"
  };
  using Tallies = std::vector<Tally>;
  Tallies power, charge, limiting, alarms;
  // Adds to the tally of word, or starts one at the end, so words appear in the order the modules
  // first show them: on, off, on gives "2 on, 1 off".
  auto add = [](Tallies& v, const std::string& word, int j) {
    auto it = std::find_if(v.begin(), v.end(), [&word](const Tally& t) { return t.word == word; });
    if (it == v.end()) it = v.insert(v.end(), Tally{word, 0, ""});
    ++it->count;
    it->modules += " #" + std::to_string(j + 1);
  };
  for (int j = 0; j < modules; ++j) {
    const norv::ModuleState st = norv::module_state(r.rcChannel[j]);
    add(power, st.power, j);
    add(charge, st.charge, j);
    if (st.limiting) add(limiting, "limiting", j);
    for (const auto& a : st.alarms) add(alarms, a, j);
  }
  auto counted = [](const Tallies& v) {
    std::string o;
    for (const Tally& t : v) o += (o.empty() ? "" : ", ") + std::to_string(t.count) + " " + t.word;
    return o;
  };
  std::string o = counted(power) + "; " + counted(charge);
  if (!limiting.empty()) o += "; " + counted(limiting);
  if (alarms.empty()) o += "; no module alarm";
  // Alarms alone name their modules; for the other tallies the count is enough.
  for (const Tally& t : alarms) o += "; " + t.word + t.modules;
  return o;
}

// An active alarm on the screen: level, the device's name and the English
// name, the key and number, the value text.
std::string active_alarm_line(const AlarmState& a) {
  return "L" + std::to_string(a.level) + " " + alarm_names(a) + "  [" + a.id.signal_id + " " +
         a.id.key + " #" + std::to_string(a.id.number) + "] value " + a.value;
}

}  // namespace

// Fields are reset one by one, so a new field of RoundStatus needs a line here, or the last
// round's value shows up in the next.
void RoundStatus::clear_round() {
  round = 0;
  from_cache = false;
  time.clear();
  header.clear();
  commands = 0;
  errors.clear();
  errors_left_out = 0;
  changes.clear();
  recent.clear();
  active.clear();
  queries.clear();
  link = LinkStatus{};
}

void RoundStatus::add_error(const std::string& text) {
  constexpr std::size_t kKeptErrors = 100;
  errors.push_back(text);
  // The 101st error pushes out the first and makes errors_left_out 1, so the size plus
  // errors_left_out stays the round's full count.
  if (errors.size() > kKeptErrors) {
    errors.erase(errors.begin());
    ++errors_left_out;
  }
}

std::string QueryResult::text() const { return ok ? norv::float_text(value) : "refused: " + error; }

std::string alarm_news_line(const AlarmNews& n) {
  // The blank after "rise" makes it as long as "clear", so the labels below each other line up.
  return std::string("alarm ") + (n.change == AlarmChange::Rose ? "rise " : "clear") + "  " +
         alarm_label(n.state);
}

namespace {
std::string cut_lines(const std::string& t, int width) {
  std::string out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t nl = t.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? t.size() : nl;
    out += norv::cut_to_width(t.substr(pos, end - pos), width);
    if (nl != std::string::npos) out += '\n';
    pos = end + 1;
  }
  return out;
}

// Counts newlines, not the text after the last one. Each part of the screen is empty or ends in a
// newline, so the counts of the parts add up to the height.
std::size_t count_lines(const std::string& t) {
  std::size_t n = 0;
  for (char c : t)
    if (c == '\n') ++n;
  return n;
}
}  // namespace

// Builds the sections first, then gives up height in a fixed order, and cuts lines to the width
// last, which cannot change their number.
std::string render_screen(const RoundStatus& s, int width, int height) {
  std::string o;                          // the screen down to the modules, then the rest
  std::string before;                     // the screen down to the modules
  std::vector<std::string> module_lines;  // one line per row of modules
  int per_line = 1;                       // modules in a row
  std::vector<std::string> compact_lines;  // the same by value only
  int compact_per_line = 1;
  o += s.header + "\n";
  o += link_screen_lines(s.link);
  // The round's count includes errors dropped from the list, so it can go past the 100 that are
  // kept.
  o += (s.from_cache ? std::string("cached record") : "round " + std::to_string(s.round)) +
       "   " + s.time + "   " + std::to_string(s.commands) + " commands, " +
       std::to_string(s.errors.size() + s.errors_left_out) + " line errors (" +
       std::to_string(s.link.errors_total) +
       " since start)\n\n";
  const Image img(s.record);
  // Without a usable record, before and the module rows stay empty, and this text moves on into
  // mid.
  if (!img.ok) {
    o += "record of " + std::to_string(s.record.size()) + " bytes under data id " +
         std::to_string(s.data_id) + "\n";
  } else {
    const auto& r = img.r;
    o += "AC distribution: " + std::to_string(r.acDist.channel_count) +
         " input channel(s), phases A / B / C\n";
    for (int i = 0; i < img.ac_channels(); ++i) {
      const auto& c = r.acChannel[i];
      o += "  input " + std::to_string(i + 1) + "  " + fmt("%5.1f", c.a.get()) + " / " +
           fmt("%5.1f", c.b.get()) + " / " + fmt("%5.1f", c.c.get()) + " V  " +
           fmt("%5.2f", c.f.get()) + " Hz  " + norv::alarm_words(norv::ac_channel_alarms(c)) + "\n";
    }
    const int modules = img.modules();
    float total = 0.0f;
    // The sum runs over the capped number of modules.
    for (int j = 0; j < modules; ++j) total += r.rcChannel[j].value.get();
    o += "\nRectifiers: output " + fmt("%.2f", r.rc_common.get()) + " V, " +
         std::to_string(r.rc_channel_count) + " modules, " + fmt("%.1f", total) + " A in all\n";
    // With no modules the summary would be separators and "no module alarm", so it is left out.
    if (modules > 0) o += "  " + module_summary(r, modules) + "\n";
    // Modules in detail, and by value only for when the detail does not fit.
    auto layout = [&](int cell, bool compact, std::vector<std::string>& lines) {
      // At least one module a row, even on a terminal narrower than a cell. 80 columns give 80 /
      // 40 = 2 modules in detail or 80 / 14 = 5 by value.
      const int n = std::max(1, width / cell);
      std::string line;
      for (int j = 0; j < modules; ++j) {
        const auto& m = r.rcChannel[j];
        const std::string c = compact ? compact_cell(j, m) : detail_cell(j, m);
        // The two leading blanks are part of the cell, so the content gets cell - 2 columns.
        // Cutting before padding makes each cell equally wide.
        line += "  " + pad_to_width(norv::cut_to_width(c, cell - 2), cell - 2);
        if ((j + 1) % n == 0) {
          lines.push_back(rtrim(line));
          line.clear();
        }
      }
      // The last row may be short: 7 modules at 5 a row leave a line of 2.
      if (!line.empty()) lines.push_back(rtrim(line));
      return n;
    };
    per_line = layout(kDetailCell, false, module_lines);
    compact_per_line = layout(kCompactCell, true, compact_lines);
    // The rest of the screen is collected apart, so the module lines can be
    // cut to fit the terminal.
    before.swap(o);
    // The swap left o empty, so this begins the text that goes below the module rows.
    o += "\nDC distribution\n";
    o += "  unit 1  " + fmt("%6.2f", r.dcDist.dc_v.get()) + " V  " +
         fmt("%8.2f", r.dcDist.dc_i.get()) + " A  " + norv::alarm_words(norv::dc_alarms(r.dcDist)) + "\n";
    if (img.dc2())
      o += "  unit 2  " + fmt("%6.2f", r.dcDist2.dc_v.get()) + " V  " +
           fmt("%8.2f", r.dcDist2.dc_i.get()) + " A  " + norv::alarm_words(norv::dc_alarms(r.dcDist2)) +
           "\n";
  }
  o += "\nActive alarms: " + std::to_string(s.active.size()) + "\n";
  // The sections after the active alarms, collected apart so the list of
  // alarms can be shortened to fit the terminal.
  std::string mid;
  // The DC section and the alarm heading go to mid, and o is empty again for what follows the
  // alarm list.
  mid.swap(o);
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
    // Errors are kept oldest first, so these are the five oldest still held; the round's line at
    // the top gives the full count.
    for (std::size_t i = 0; i < s.errors.size() && i < 5; ++i) o += "  " + s.errors[i] + "\n";
  }
  // Too tall for the terminal: modules by value only, fewer module rows,
  // fewer active alarms (down to a few), then cut the end.
  const std::size_t max_active = 12;
  const std::size_t min_active = 3;
  // The limit of 12 alarms holds without a height too.
  std::size_t shown_active = std::min(s.active.size(), max_active);
  // Lines the alarm list takes, with one more for the "... and N more" note: 5 shown of 8 take 6
  // lines, 8 of 8 take 8.
  auto alarm_lines = [&s](std::size_t n) { return n + (s.active.size() > n ? 1 : 0); };
  // Lines of the parts that are not shortened one by one; only the module rows and the alarm list
  // vary below.
  const std::size_t fixed = count_lines(before) + count_lines(mid) + count_lines(o);
  const std::size_t h = height > 0 ? static_cast<std::size_t>(height) : 0;
  // How many lines too many there are, 0 when it fits or no height is known. With 16 fixed lines,
  // 6 of 10 module rows and all of 3 alarms, 16 + 6 + 1 + 3 = 26 lines are needed, so a height of
  // 24 gives 2. module_lines is held by reference, so the result follows the swap to compact rows.
  auto over = [&](std::size_t rows, std::size_t n) -> std::size_t {
    const std::size_t need = fixed + rows + (rows < module_lines.size() ? 1 : 0) + alarm_lines(n);
    return h > 0 && need > h ? need - h : 0;
  };
  // Compact rows are taken only when there are fewer of them; where both layouts need as many
  // rows, the switch would lose detail and save nothing. per_line has to change along with the
  // rows, since the note on hidden modules is worked out from it.
  if (over(module_lines.size(), shown_active) > 0 && compact_lines.size() < module_lines.size()) {
    module_lines.swap(compact_lines);
    per_line = compact_per_line;
  }
  // Module rows go first, down to one, and only then alarms, down to three. Leaving out the first
  // row saves nothing, because the note takes its line; the loop simply goes on to the next.
  std::size_t rows = module_lines.size();
  while (rows > 1 && over(rows, shown_active) > 0) --rows;
  while (shown_active > min_active && over(rows, shown_active) > 0) --shown_active;
  std::string screen = before;
  for (std::size_t i = 0; i < rows; ++i) screen += module_lines[i] + "\n";
  if (rows < module_lines.size()) {
    // A row before the last is always full, so the product is exact: 3 rows of 5 shown means
    // hidden modules start at 16.
    const std::size_t shown = rows * static_cast<std::size_t>(per_line);
    screen += "  ... modules " + std::to_string(shown + 1) + " and on not shown (too few lines; " +
              "--json shows them)\n";
  }
  screen += mid;
  for (std::size_t i = 0; i < shown_active; ++i)
    screen += "  " + active_alarm_line(s.active[i]) + "\n";
  if (s.active.size() > shown_active)
    screen += "  ... and " + std::to_string(s.active.size() - shown_active) + " more\n";
  screen += o;
  // Every line cut to the terminal's width, so none wraps.
  screen = cut_lines(screen, width);
  // Still too tall: the first height - 1 lines stay and "..." takes the last. The count is above
  // height, so each find meets a newline.
  if (height > 0 && count_lines(screen) > static_cast<std::size_t>(height)) {
    std::size_t pos = 0;
    for (int i = 0; i < height - 1; ++i) pos = screen.find('\n', pos) + 1;
    screen.resize(pos);
    screen += "...\n";
  }
  return screen;
}

std::string render_lines(const RoundStatus& s) {
  std::string o;
  render_lines(s, o);
  return o;
}

namespace {
// Appends printf-formatted text without a string of its own.
void append_fmt(std::string& o, const char* f, double v) {
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, f, v);
  // snprintf returns the length of the uncut text, so the count is held to the 47 characters buf
  // really has; a negative result is an error and adds nothing.
  if (n > 0) o.append(buf, static_cast<std::size_t>(std::min(n, 47)));
}
// Appends v with `digits` decimals, the characters printf's "%.<digits>f"
// makes (std::to_chars rounds the same way and writes nan and inf alike),
// without printf's cost: the status line has a dozen such numbers a round.

void append_fixed(std::string& o, double v, int digits) {
  // digits has to be 1 or 2, as the fallback at the end has a format for these two only.
  char buf[48];
  // to_chars writes no closing 0, so it is offered 47 characters, as many as append_fmt can add. A
  // value such as 1e60 has 61 digits before the point, fails here and takes the fallback.
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed, digits);
  if (r.ec == std::errc()) {
    o.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  // Too long for the buffer: cut as printf's form was.
  append_fmt(o, digits == 1 ? "%.1f" : "%.2f", v);
}
void append_int(std::string& o, long long v) {
  // A 64-bit number takes at most 20 characters with its sign, so the buffer does not run out.
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec == std::errc()) o.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
}  // namespace

void render_lines(const RoundStatus& s, std::string& o) {
  o.clear();
  if (s.from_cache) {
    o += "cached";
  } else {
    o += "round ";
    append_int(o, s.round);
  }
  o += ' ';
  o += s.time;
  const Image img(s.record);
  if (!img.ok) {
    o += " record ";
    append_int(o, static_cast<long long>(s.record.size()));
    o += " bytes";
  } else {
    const auto& r = img.r;
    o += " AC";
    // The dash shows that the record has no AC input, so the label does not stand alone.
    if (img.ac_channels() == 0) o += " -";
    for (int i = 0; i < img.ac_channels(); ++i) {
      const auto& c = r.acChannel[i];
      o += i ? " | " : " ";
      append_fixed(o, c.a.get(), 1);
      o += '/';
      append_fixed(o, c.b.get(), 1);
      o += '/';
      append_fixed(o, c.c.get(), 1);
      o += " V ";
      append_fixed(o, c.f.get(), 2);
      o += " Hz";
    }
    o += "; RC ";
    append_int(o, r.rc_channel_count);
    o += " modules; DC ";
    append_fixed(o, r.dcDist.dc_v.get(), 2);
    o += " V ";
    append_fixed(o, r.dcDist.dc_i.get(), 2);
    o += " A";
    if (img.dc2()) {
      o += " | ";
      append_fixed(o, r.dcDist2.dc_v.get(), 2);
      o += " V ";
      append_fixed(o, r.dcDist2.dc_i.get(), 2);
      o += " A";
    }
  }
  o += "; ";
  append_int(o, s.commands);
  o += " commands; alarms ";
  append_int(o, static_cast<long long>(s.active.size()));
  if (!s.errors.empty()) {
    o += "; ";
    // With 100 errors kept and 20 left out this reads 120. back() is the latest one, since
    // add_error appends.
    append_int(o, static_cast<long long>(s.errors.size()) + s.errors_left_out);
    o += " line errors (last: ";
    o += s.errors.back();
    o += ')';
  }
  // This total belongs to the link, not the round, so it also appears in rounds without an error
  // of their own.
  if (s.link.errors_total > 0) {
    o += "; ";
    append_int(o, s.link.errors_total);
    o += " line errors since start";
  }
  if (s.link.stale) o += "; values stale";
  // The loops over queries and changes build temporary strings; a round that has neither does not
  // pay for them.
  for (const auto& q : s.queries) o += "; " + q.key + "=" + q.text();
  o += '\n';
  for (const AlarmNews& n : s.changes) o += alarm_news_line(n) + "\n";
}

// The JSON is put together by hand, so texts have to go through json_string for quoting and
// escaping, and readings through json_number.
std::string render_status_json(const RoundStatus& s) {
  std::string o = "{\"event\":\"round\",\"round\":" + std::to_string(s.round) +
                  ",\"cached\":" + (s.from_cache ? "true" : "false") +
                  ",\"time\":" + norv::json_string(s.time) + ",\"commands\":" +
                  std::to_string(s.commands) + ",\"errors\":[";
  for (std::size_t i = 0; i < s.errors.size(); ++i) o += (i ? "," : "") + norv::json_string(s.errors[i]);
  o += "],\"errors_left_out\":" + std::to_string(s.errors_left_out) +
       ",\"errors_total\":" + std::to_string(s.link.errors_total) +
       ",\"link\":" + link_json(s.link);
  const Image img(s.record);
  if (img.ok) {
    const auto& r = img.r;
    o += ",\"ac\":[";
    for (int i = 0; i < img.ac_channels(); ++i) {
      const auto& c = r.acChannel[i];
      o += std::string(i ? "," : "") + "{\"a\":" + norv::json_number(c.a.get()) +
           ",\"b\":" + norv::json_number(c.b.get()) + ",\"c\":" + norv::json_number(c.c.get()) +
           ",\"f\":" + norv::json_number(c.f.get()) + "}";
    }
    o += "],\"rc_common\":" + norv::json_number(r.rc_common.get()) + ",\"modules\":[";
    for (int j = 0; j < img.modules(); ++j) {
      const auto& m = r.rcChannel[j];
      o += std::string(j ? "," : "") + "{\"value\":" + norv::json_number(m.value.get()) +
           ",\"status\":[" + std::to_string(m.status[0]) + "," + std::to_string(m.status[1]) +
           "," + std::to_string(m.status[2]) + "],\"alarm\":" + std::to_string(m.alarm) + "}";
    }
    o += "],\"dc\":[{\"v\":" + norv::json_number(r.dcDist.dc_v.get()) +
         ",\"i\":" + norv::json_number(r.dcDist.dc_i.get()) + "}";
    if (img.dc2())
      o += ",{\"v\":" + norv::json_number(r.dcDist2.dc_v.get()) +
           ",\"i\":" + norv::json_number(r.dcDist2.dc_i.get()) + "}";
    o += "]";
  } else {
    // record_size stands in place of ac, rc_common, modules and dc, so a reader can tell by it
    // that the record did not fit the layout.
    o += ",\"record_size\":" + std::to_string(s.record.size());
  }
  o += ",\"active_alarms\":" + std::to_string(s.active.size()) + ",\"queries\":[";
  for (std::size_t i = 0; i < s.queries.size(); ++i) {
    const QueryResult& q = s.queries[i];
    o += std::string(i ? "," : "") + "{\"key\":" + norv::json_string(q.key) +
         (q.ok ? ",\"value\":" + norv::json_number(q.value) : ",\"error\":" + norv::json_string(q.error)) + "}";
  }
  o += "]}\n";
  // Changes follow as lines of their own and carry their round number, so each can be read without
  // the round's line.
  for (const AlarmNews& n : s.changes)
    o += "{\"event\":\"alarm_change\",\"change\":" +
         std::string(n.change == AlarmChange::Rose ? "\"rise\"" : "\"clear\"") +
         ",\"round\":" + std::to_string(n.round) + ",\"level\":" + std::to_string(n.state.level) +
         ",\"key\":" + norv::json_string(n.state.id.key) + ",\"signal_id\":" +
         norv::json_string(n.state.id.signal_id) + ",\"number\":" + std::to_string(n.state.id.number) +
         ",\"name\":" + norv::json_string(n.state.name) + ",\"value\":" + norv::json_string(n.state.value) +
         "}\n";
  return o;
}

}  // namespace site
