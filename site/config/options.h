#pragma once
// Command line of smd-host.
#include <cstdint>
#include <string>
#include <vector>

namespace site {

// One --control / --control-hex: the control code and the input bytes.
struct ControlRequest {
  int code = 0;
  std::string input;  // raw bytes (the TEXT as given, or the decoded HEX)
  bool hex = false;   // given with --control-hex
};

// The smallest --trace-max-bytes: room for a file's header, settings and
// the largest record of line bytes.
constexpr long long kMinTraceBytes = 4096;

struct HostOptions {
  std::string plugin;       // empty: norv_538.so of the same build
  std::string type;         // empty: the plug-in's only device type
  std::string config;       // empty: no configuration (an empty object)
  unsigned int id = 1;      // the device's data_id
  std::string port = "sim";
  int baud = 0;             // 0: the device's own baud_rate
  std::string scenario;     // simulated unit's scenario (name or file), --port sim only
  long long rounds = 0;     // 0: until interrupted
  std::vector<std::string> queries;
  std::vector<ControlRequest> controls;
  std::string events;
  std::string history;
  std::string cache;
  std::string log;          // driver diagnostics to this file
  long long cache_max_age = 3600;   // seconds; 0: a cache of any age is loaded
  long long history_keep_days = 0;  // 0: keep every history row
  long long events_max_bytes = 0;   // 0: the events file is not rotated by size
  std::string trace;        // line trace to this file
  long long trace_max_bytes = 0;  // 0: no limit
  bool verbose = false;     // driver diagnostics to standard error
  bool json = false;        // status as JSON lines
  bool plain = false;       // one line per round even on a terminal
  bool help = false;
  bool version = false;     // --version: print it and exit
  int address = -1;         // -1: the configuration's (or the device's) address
  long long timeout = 0;    // seconds without a completed round before giving up; 0: never
  long long max_age = 15;   // seconds after the last completed round before values are stale
  long long retry_interval = 1;  // seconds between a round that failed and the next
  std::string site;         // --site: a site file; the device and line options do not apply
  std::string sim_log;      // --site: the simulated lines' log (JSON lines)
  // --http [ADDR:]PORT: serve the site over HTTP there (no ADDR:
  // 127.0.0.1, over a site file's "listen" too); http_port -1 when not given.
  std::string http_listen;
  int http_port = -1;
};

// Parses argv[1..argc-1]. On failure returns false with a one-line reason in
// err (without the program name). --help and --version set opts.help or
// opts.version and stop parsing.
bool parse_host_options(int argc, const char* const* argv, HostOptions& opts,
                          std::string& err);

// Parses "CODE:TEXT" (hex = false) or "CODE:HEX" (hex = true).
bool parse_control(const std::string& arg, bool hex, ControlRequest& out, std::string& err);

// Whole-string decimal numbers; false for anything else (blanks, signs where
// not allowed, trailing characters, out of range).
bool parse_u32(const std::string& text, unsigned int& out);
bool parse_i32(const std::string& text, int& out);
bool parse_positive(const std::string& text, long long& out);
bool parse_non_negative(const std::string& text, long long& out);

// The text of --help.
std::string host_help_text();

}  // namespace site
