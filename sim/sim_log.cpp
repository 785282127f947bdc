/*
 * Turns a log entry into either an aligned line for people or a single-line JSON object. Both
 * formatters take the kind's word from the same switch, and both leave out info unless has_info is
 * set and text when it is empty. The text form prints bytes as spaced hex, cut short when there
 * are many; the JSON form passes all of them to hex_text.
 */
#include "sim/sim_log.h"

#include <cstdio>

#include <json/json.h>

#include "host/yd1363_frame.h"

namespace norvsim {

const char* log_kind_name(LogEntry::Kind k) {
  switch (k) {
    case LogEntry::Command: return "command";
    case LogEntry::Answer: return "answer";
    case LogEntry::Silent: return "silent";
    case LogEntry::Event: return "event";
    case LogEntry::Control: return "control";
    case LogEntry::Fault: return "fault";
    case LogEntry::Connection: return "connection";
    case LogEntry::Error: return "error";
  }
  return "?";
}

// With 50 bytes and a limit of 48, 48 pairs are followed by " ... (50 bytes)": the count is the
// full size, not the number left out.
std::string hex_bytes(const std::vector<uint8_t>& b, std::size_t max_shown) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < b.size() && i < max_shown; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  if (b.size() > max_shown) out += " ... (" + std::to_string(b.size()) + " bytes)";
  return out;
}

std::string format_log_text(const LogEntry& e) {
  char who[16] = "line";
  if (e.unit >= 0) std::snprintf(who, sizeof who, "unit %d", e.unit);
  char head[64];
  std::snprintf(head, sizeof head, "%9.3f %-8s %-10s", e.t, who, log_kind_name(e.kind));
  std::string line = head;
  char buf[32];
  if (e.cid1 >= 0) {
    // An answer shows its return code in place of cid2: cid1 0x40 with rtn 0 gives " 40 RTN 00".
    if (e.kind == LogEntry::Answer || e.rtn >= 0)
      std::snprintf(buf, sizeof buf, " %02X RTN %02X", e.cid1, e.rtn < 0 ? 0 : e.rtn);
    else
      std::snprintf(buf, sizeof buf, " %02X %02X", e.cid1, e.cid2 < 0 ? 0 : e.cid2);
    line += buf;
  }
  if (e.has_info) line += " [" + hex_bytes(e.info) + "]";
  if (!e.text.empty()) line += " " + e.text;
  return line;
}

std::string format_log_json(const LogEntry& e) {
  Json::Value v(Json::objectValue);
  v["t"] = e.t;
  if (e.unit >= 0) v["unit"] = e.unit;
  v["kind"] = log_kind_name(e.kind);
  if (e.ver >= 0) v["ver"] = e.ver;
  if (e.adr >= 0) v["adr"] = e.adr;
  if (e.cid1 >= 0) v["cid1"] = e.cid1;
  if (e.cid2 >= 0) v["cid2"] = e.cid2;
  if (e.rtn >= 0) v["rtn"] = e.rtn;
  if (e.round >= 0) v["round"] = e.round;
  if (e.has_info) v["info"] = yd1363::hex_text(e.info);
  if (!e.text.empty()) v["text"] = e.text;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  // Twelve significant digits keep times readable; 17 would print 0.1 as 0.10000000000000001.
  w["precision"] = 12;
  return Json::writeString(w, v);
}

}  // namespace norvsim
