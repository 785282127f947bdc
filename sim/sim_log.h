#pragma once
// What the simulated unit reports about its work: one entry per command,
// per answer, per command it stays silent on, per event and control, and per
// host connection. Formatted as a line for people or as one JSON object.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace norvsim {

struct LogEntry {
  enum Kind { Command, Answer, Silent, Event, Control, Fault, Connection, Error };
  Kind kind = Command;
  double t = 0;  // seconds since the unit started
  // The address of the unit that reports the entry; -1 for what the line
  // itself reports (connections, frames no unit on the line takes).
  int unit = -1;
  // Header of the command or answer; -1 where there is none.
  int ver = -1, adr = -1, cid1 = -1, cid2 = -1, rtn = -1;
  int round = -1;  // the unit's round counter, for commands and answers
  bool has_info = false;
  std::vector<uint8_t> info;
  std::string text;  // what happened, in words
};

const char* log_kind_name(LogEntry::Kind k);
// "   1.250 unit 1   command    40 41 [01] AC analog values, round 3", or
// "   1.250 line     connection host connected from 127.0.0.1:50000"
std::string format_log_text(const LogEntry& e);
// {"t":1.25,"unit":1,"kind":"command","cid1":64,"cid2":65,"info":"01","round":3,"text":"..."}
std::string format_log_json(const LogEntry& e);

using LogFn = std::function<void(const LogEntry&)>;

// "40 41 ..." for a few bytes, shortened with the count for long runs.
std::string hex_bytes(const std::vector<uint8_t>& b, std::size_t max_shown = 48);

}  // namespace norvsim
