#pragma once
// What a person (or a script) sees of each round: a screenful for a
// terminal, one compact line otherwise, or JSON lines.
#include <string>
#include <vector>

#include "site/state/alarm_tracker.h"
#include "site/state/link_state.h"

namespace site {

struct AlarmNews {
  AlarmChange change = AlarmChange::None;  // Rose or Cleared
  AlarmState state;                        // as reported with the change
  long long round = 0;
  std::string clock;                       // time of day of the change ("09:03:58"), or empty
};

struct QueryResult {
  std::string key;
  bool ok = false;
  float value = 0.0f;  // when ok
  std::string error;   // when not ok: the refusal's text
  std::string text() const;  // the value, or "refused: <text>"
};

struct RoundStatus {
  long long round = 0;     // completed poll rounds; 0 for a record loaded from the cache
  bool from_cache = false;
  std::string time;        // local time of the round's end
  std::string header;      // device and port, for the screen's first line
  int data_id = 0;         // data id the record was published under
  std::string record;      // the published image (bytes)
  int commands = 0;        // commands sent in this round
  std::vector<std::string> errors;         // line errors of this round, "kind: detail"
  long long errors_left_out = 0;           // more of them, the oldest, not kept in errors
  // Adds a line error. Rounds that never complete would collect errors
  // without end: the latest 100 are kept, the older ones counted.
  void add_error(const std::string& text);
  // The status of the next round, not yet done: everything as a new
  // RoundStatus has it but the record and its data id, with the storage of
  // the texts and lists kept.
  void clear_round();
  std::vector<AlarmNews> changes;          // alarms that rose or cleared in this round
  std::vector<AlarmNews> recent;           // the latest changes, oldest first (screen)
  std::vector<AlarmState> active;          // active alarms after the round
  std::vector<QueryResult> queries;        // this round's queries
  LinkStatus link;                         // communication with the unit, at the redraw
};

// The screen's text (no terminal control codes); width is the terminal's
// width in columns: it decides how many modules share a line, and every line
// is cut to it (wide characters count two columns), so none wraps. With a
// height (lines, 0 for no limit) modules are shown by value only, then rows
// of modules and active alarms are left out, then the end is cut, so a
// redraw never scrolls.
std::string render_screen(const RoundStatus& s, int width, int height = 0);
// One line for the round, then one line per alarm change.
std::string render_lines(const RoundStatus& s);
// The same into o (replaced; its storage is kept, so a quiet round's line
// costs no allocation once warm).
void render_lines(const RoundStatus& s, std::string& o);
// A "round" JSON object, then one "alarm_change" object per change, each on
// its own line.
std::string render_status_json(const RoundStatus& s);
// One line telling an alarm change, for line mode.
std::string alarm_news_line(const AlarmNews& n);

}  // namespace site
