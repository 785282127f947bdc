/*
 * Turns the command line of the host into a HostOptions and holds its help text. The argument loop
 * takes one option at a time, passes its value through strict number, control and HTTP address
 * readers where it needs one, and stores it in a local copy. Rules that tie options together are
 * checked after the loop, when the order in which they were given no longer matters. The caller's
 * options are written once, on success or at a help or version request; on failure they stay as
 * they were. The number readers and parse_control keep the same promise for their own outputs.
 */
#include "site/config/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "host/line_speeds.h"
#include "common/arg_scanner.h"
#include "common/json_out.h"

namespace site {

namespace {

// The number readers below rest on this one: the whole text must be one decimal integer that fits
// a long long. "12x", "-" and "99999999999999999999" fail; "-5" gives -5, and "007" gives 7
// because the base is fixed at 10.
bool parse_ll(const std::string& text, long long& out) {
  if (text.empty()) return false;
  const char c0 = text[0];
  if (!(c0 == '-' || (c0 >= '0' && c0 <= '9'))) return false;  // no blanks, no '+'
  // strtoll reports overflow through errno while returning the nearest limit, and success does not
  // reset errno, so a value left by an earlier call would make a good number fail.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Three separate failures: out of range, no digit read (a lone "-"), and text left over ("12x"
  // stops at the x).
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

bool parse_u32(const std::string& text, unsigned int& out) {
  long long v;
  // The range is checked in 64 bits before the cast: 4294967296 is refused here, where the cast
  // alone would turn it into 0. v is unset when parse_ll fails, so that test has to stay first.
  if (!parse_ll(text, v) || v < 0 || v > static_cast<long long>(UINT32_MAX)) return false;
  out = static_cast<unsigned int>(v);
  return true;
}

bool parse_i32(const std::string& text, int& out) {
  long long v;
  // Negative values are allowed, so a control code may be below zero; 2147483648 is one too many.
  if (!parse_ll(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_positive(const std::string& text, long long& out) {
  long long v;
  // Zero is refused along with negatives. There is no upper limit but that of long long, so
  // callers with a lower ceiling test it themselves.
  if (!parse_ll(text, v) || v <= 0) return false;
  out = v;
  return true;
}

bool parse_non_negative(const std::string& text, long long& out) {
  long long v;
  // Differs from parse_positive only in taking 0, which --retry-interval needs: there it means the
  // next round may start at once.
  if (!parse_ll(text, v) || v < 0) return false;
  out = v;
  return true;
}

// Reads CODE:TEXT or CODE:HEX. The first colon ends the code, so the text may hold more of them:
// 310:{"signal_id":"006201"} gives code 310 and everything from the brace on as input. "0:" is
// valid in the text form and gives an empty input.
bool parse_control(const std::string& arg, bool hex, ControlRequest& out, std::string& err) {
  const char* what = hex ? "--control-hex" : "--control";
  const auto colon = arg.find(':');
  if (colon == std::string::npos) {
    err = std::string(what) + " \"" + arg + "\": expected " + (hex ? "CODE:HEX" : "CODE:TEXT");
    return false;
  }
  ControlRequest c;
  if (!parse_i32(arg.substr(0, colon), c.code)) {
    err = std::string(what) + " \"" + arg + "\": the control code must be an integer";
    return false;
  }
  c.hex = hex;
  const std::string rest = arg.substr(colon + 1);
  if (hex) {
    // Hex digits become bytes here, so c.input holds the bytes to send in both forms: "0102" is
    // two bytes as hex but four characters as text.
    if (!norv::parse_hex(rest, c.input)) {
      err = std::string(what) + " \"" + arg + "\": HEX must be pairs of hex digits";
      return false;
    }
  } else {
    c.input = rest;
  }
  out = c;
  return true;
}

namespace {

// "8538", "127.0.0.1:8538", "[::1]:8538": an IP address literal (or none)
// and a port 0..65535.
bool parse_http_option(const std::string& v, std::string& listen, int& port) {
  std::string addr, digits = v;
  // Bracketed form: in "[::1]:8538" the bracket closes at index 4, the address is the 3 characters
  // between, and the digits start at index 6. A colon must follow the bracket directly, so "[::1]"
  // and "[::1]8538" are refused.
  if (!v.empty() && v[0] == '[') {
    const auto close = v.find(']');
    if (close == std::string::npos || close + 1 >= v.size() || v[close + 1] != ':') return false;
    addr = v.substr(1, close - 1);
    digits = v.substr(close + 2);
  } else if (const auto colon = v.rfind(':'); colon != std::string::npos) {
    addr = v.substr(0, colon);
    digits = v.substr(colon + 1);
    if (addr.find(':') != std::string::npos) return false;  // an IPv6 address needs brackets
  }
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  const long p = std::stol(digits);
  if (p > 65535) return false;
  if (!addr.empty()) {
    // Room for the longer, 16-byte IPv6 form. The converted bytes are dropped, as the calls only
    // check the literal. Host names such as "localhost" fail, since inet_pton looks nothing up.
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, addr.c_str(), buf) != 1 && inet_pton(AF_INET6, addr.c_str(), buf) != 1)
      return false;
  }
  // No address: loopback, whatever a site file says.
  listen = addr.empty() ? "127.0.0.1" : addr;
  // The port and the listen address are set after the last test, so a refused value changes
  // neither. Port 0 passes and asks for any free port.
  port = static_cast<int>(p);
  return true;
}

}  // namespace

// False means the command line was refused. True also covers --help and --version, so a caller has
// to look at those two fields before it starts a run.
bool parse_host_options(int argc, const char* const* argv, HostOptions& opts,
                          std::string& err) {
  // Starts from the defaults, not from what opts held, so settings of an earlier call don't carry
  // over.
  HostOptions o;
  const auto fail = [&err](std::string reason) {
    err = std::move(reason);
    return false;
  };
  norv::ArgScanner args(argc, argv);
  while (args.next()) {
    const std::string& arg = args.arg();
    // This and need hand err to the scanner, so a branch that gets false from them returns at once
    // and writes no message of its own.
    const auto flag = [&](bool& target) { return args.flag(target, err); };
    const auto need = [&](std::string& target) { return args.value(target, err); };
    std::string v;
    bool ok = true;
    // A help or version request ends the parse: the loop takes no further argument and the checks
    // after it don't run, so "--json --plain --help" is not refused for the clashing pair. An
    // option refused earlier has already ended the call.
    if (args.help_or_version(o.help, o.version, ok, err)) {
      if (ok) opts = o;
      return ok;
    }
    if (arg == "--verbose") {
      if (!flag(o.verbose)) return false;
    } else if (arg == "--json") {
      if (!flag(o.json)) return false;
    } else if (arg == "--plain") {
      if (!flag(o.plain)) return false;
    } else if (arg == "--plugin") {
      if (!need(o.plugin)) return false;
      // The checks after the loop read an empty scenario, log, trace, sim_log or site as not
      // given. An explicit empty value would pass for a missing option there, so the options that
      // store a path or a name refuse it as they are read.
      if (o.plugin.empty()) return fail("--plugin needs a path");
    } else if (arg == "--type") {
      if (!need(o.type)) return false;
      if (o.type.empty()) return fail("--type needs a name");
    } else if (arg == "--config") {
      if (!need(o.config)) return false;
      if (o.config.empty()) return fail("--config needs a file");
    } else if (arg == "--id") {
      if (!need(v)) return false;
      if (!parse_u32(v, o.id)) return fail("--id \"" + v + "\": expected a number from 0 to 4294967295");
    } else if (arg == "--port") {
      if (!need(o.port)) return false;
      if (o.port.empty()) return fail("--port needs a serial device, tcp:HOST:PORT or sim");
    } else if (arg == "--baud") {
      if (!need(v)) return false;
      if (!parse_line_speed_option(arg, v, o.baud, err)) return false;
    } else if (arg == "--scenario") {
      if (!need(o.scenario)) return false;
      if (o.scenario.empty()) return fail("--scenario needs a file or a name");
    } else if (arg == "--rounds") {
      if (!need(v)) return false;
      if (!parse_positive(v, o.rounds)) return fail("--rounds \"" + v + "\": expected a positive number");
    } else if (arg == "--query") {
      if (!need(v)) return false;
      // Queries, like the controls below, add up in the order given, duplicates included. The
      // order of the controls matters, as they are carried out in it.
      o.queries.push_back(v);
    } else if (arg == "--control" || arg == "--control-hex") {
      if (!need(v)) return false;
      ControlRequest c;
      if (!parse_control(v, arg == "--control-hex", c, err)) return false;
      o.controls.push_back(c);
    } else if (arg == "--site") {
      if (!need(o.site)) return false;
      if (o.site.empty()) return fail("--site needs a file");
    } else if (arg == "--http") {
      if (!need(v)) return false;
      // The reader gives no reason, so one message covers a bad port, a host name and an IPv6
      // address without brackets. "8538" alone sets the listen address to 127.0.0.1.
      if (!parse_http_option(v, o.http_listen, o.http_port))
        return fail("--http \"" + v +
                    "\": expected [ADDRESS:]PORT, an IP address and a port 0..65535 "
                    "(127.0.0.1:8538, [::1]:8538, 8538)");
    } else if (arg == "--sim-log") {
      if (!need(o.sim_log)) return false;
      if (o.sim_log.empty()) return fail("--sim-log needs a file");
    } else if (arg == "--events") {
      if (!need(o.events)) return false;
      if (o.events.empty()) return fail("--events needs a file");
    } else if (arg == "--history") {
      if (!need(o.history)) return false;
      if (o.history.empty()) return fail("--history needs a file");
    } else if (arg == "--cache") {
      if (!need(o.cache)) return false;
      if (o.cache.empty()) return fail("--cache needs a file");
    } else if (arg == "--cache-max-age" || arg == "--history-keep-days" ||
               arg == "--events-max-bytes") {
      if (!need(v)) return false;
      long long n;
      // The three limits share one rule, and 0 has a meaning for each: any cache age, keep all
      // history, no size limit. parse_ll is tested first because n is unset when it fails.
      if (!parse_ll(v, n) || n < 0)
        return fail(arg + " \"" + v + "\": expected a number, 0 or more");
      // The last else stands for --events-max-bytes, so an option added to the condition above
      // needs its own test before it.
      if (arg == "--cache-max-age") o.cache_max_age = n;
      else if (arg == "--history-keep-days") o.history_keep_days = n;
      else o.events_max_bytes = n;
    } else if (arg == "--log") {
      if (!need(o.log)) return false;
      if (o.log.empty()) return fail("--log needs a file");
    } else if (arg == "--address") {
      if (!need(v)) return false;
      unsigned int a;
      // parse_u32 already refuses negatives, which leaves the top of the range: 255 passes, 256
      // fails.
      if (!parse_u32(v, a) || a > 255) return fail("--address \"" + v + "\": expected a number from 0 to 255");
      o.address = static_cast<int>(a);
    } else if (arg == "--timeout") {
      if (!need(v)) return false;
      // parse_positive has stored the number before the upper bound is tested, which does no harm
      // as o is dropped on failure. The bound equals 3650 days of 86400 seconds, and --max-age has
      // the same one.
      if (!parse_positive(v, o.timeout) || o.timeout > 315360000)
        return fail("--timeout \"" + v + "\": expected a positive number of seconds");
    } else if (arg == "--max-age") {
      if (!need(v)) return false;
      if (!parse_positive(v, o.max_age) || o.max_age > 315360000)
        return fail("--max-age \"" + v + "\": expected a positive number of seconds");
    } else if (arg == "--retry-interval") {
      if (!need(v)) return false;
      // Zero is a real setting here, so the non-negative reader is used, with a ceiling of one
      // day: 86400 passes, 86401 fails.
      if (!parse_non_negative(v, o.retry_interval) || o.retry_interval > 86400)
        return fail("--retry-interval \"" + v + "\": expected a number of seconds from 0 to 86400");
    } else if (arg == "--trace") {
      if (!need(o.trace)) return false;
      if (o.trace.empty()) return fail("--trace needs a file");
    } else if (arg == "--trace-max-bytes") {
      if (!need(v)) return false;
      // Being positive is not enough: the size must also reach kMinTraceBytes. The message takes
      // the number from the constant, but the help text spells it out as 4096 and has to be
      // changed along with it.
      if (!parse_positive(v, o.trace_max_bytes) || o.trace_max_bytes < kMinTraceBytes)
        return fail("--trace-max-bytes \"" + v + "\": expected a number of bytes, at least " +
                    std::to_string(kMinTraceBytes));
    } else {
      // An argument that matched no branch ends the parse through the scanner, so a new option
      // needs its branch above this one.
      return args.refuse(err);
    }
  }
  // From here on options are checked against each other on their final values, so "--scenario x
  // --port sim" and the reverse order act alike.
  if (!o.scenario.empty() && o.port != "sim") {
    err = "--scenario works only with --port sim";
    return false;
  }
  // A baud of 0 counts as not given. rfind with start 0 can match only at the beginning, which
  // makes it a prefix test: "tcp:host:4001" is refused with --baud, "/dev/ttyUSB0" goes through.
  if (o.baud != 0 && (o.port == "sim" || o.port.rfind("tcp:", 0) == 0)) {
    err = "--baud works only with a serial device for --port";
    return false;
  }
  if (o.verbose && !o.log.empty()) {
    err = "--verbose and --log exclude each other (diagnostics go to one place)";
    return false;
  }
  // A size accepted in the loop is at least kMinTraceBytes, so a value above 0 tells that the
  // option was given.
  if (o.trace_max_bytes > 0 && o.trace.empty()) {
    err = "--trace-max-bytes works only with --trace";
    return false;
  }
  if (o.json && o.plain) {
    err = "--json and --plain exclude each other";
    return false;
  }
  // The log covers the units on a site's sim: lines, so a single-device run is refused it even
  // with --port sim.
  if (!o.sim_log.empty() && o.site.empty()) {
    err = "--sim-log works only with --site";
    return false;
  }
  opts = o;
  return true;
}

// Nothing is filled in at run time: the defaults, ranges, line speeds and exit codes are written
// out by hand, so a new option or a changed limit has to be entered here too.
std::string host_help_text() {
  // A raw string, so quotes and line breaks stand as they print. It ends only at a closing
  // parenthesis followed by HELP and a quote, which leaves parentheses and quotes free inside. The
  // text starts right after the opening parenthesis, as a line break there would print a blank
  // first line.
  return R"HELP(Usage: smd-host [OPTION]...
Runs one device of a site-monitoring host plug-in: loads the plug-in, creates
and configures the device, polls it over a serial line, TCP or the built-in
simulated unit, shows live values and alarms, keeps history, answers value
queries and carries out controls. Runs until Ctrl-C (or --rounds).

Device:
  --plugin PATH        plug-in to load (default: norv_538.so in the lib folder
                       of this build, ../lib/ beside this program)
  --type NAME          device type to create (default: the plug-in's only one)
  --config FILE        device configuration, a JSON object with "appSetting"
                       and "thresholdSetting" (default: none, {}), read as a
                       site file's "config_file" (at most 16 MiB, comments
                       allowed); keys and values in docs/configuration.md,
                       examples in share/norv_538/config/ of the installation;
                       keys nothing reads and values the device reads as
                       other text than they look are warned about
  --id N               the device's data id (default 1)
  --address N          the unit's address on the line, 0 to 255 (default: the
                       configuration's "appSetting" "address", else 1)

Line:
  --port SPEC          sim (default): the built-in simulated unit on a
                       pseudo-terminal; a serial device path (/dev/ttyUSB0);
                       or tcp:HOST:PORT (a serial device server)
  --baud N             speed of a serial device: 1200, 2400, 4800, 9600,
                       19200, 38400, 57600, 115200 or 230400 (default: the
                       device's own, 9600 for norv_538)
  --scenario FILE      scenario of the simulated unit: a JSON file or the name
                       of a built-in scenario (--port sim only)

Site:
  --site FILE          run every line and device of a site file (see
                       docs/site-file.md and docs/site-host.md) in this one
                       process, in place of the Device and Line options;
                       on a terminal a screen with one line per device and
                       its health, otherwise one status line (or --json
                       object, with "device") per device and round; --query
                       asks every device; --rounds N waits for every device
                       that answers (one that stops answering while the
                       others finish is named, exit 3); --timeout gives up
                       on a device that completes no round for that long,
                       and the others go on; SIGHUP reads the file again (a bad file
                       is refused and the running site goes on); a site
                       file with "http" serves the site over HTTP as well
                       (docs/http-api.md)
  --http [ADDR:]PORT   serve the JSON API, the metrics page and the live web
                       dashboard on PORT (0: any free port; the address is
                       printed), listening on ADDR (default 127.0.0.1, this
                       machine only); with --site it stands in for the site
                       file's "http" address and port
  --sim-log FILE       with --site: what the simulated units on sim: lines
                       saw and answered, as JSON lines with "line"

Run:
  --rounds N           exit 0 after N completed poll rounds (default: run until
                       interrupted)
  --timeout SECONDS    give up (exit 3) when SECONDS pass without a completed
                       round, counted from the start and from each completed
                       round; rounds come at most once every 2 s (default:
                       never give up)
  --retry-interval SECONDS
                       after a round that ended without completing (a
                       time-out, a bad or refused answer), let the device
                       start the next one no sooner than SECONDS later
                       (default 1; 0 for at once)
  --query KEY          after every completed round, ask the device for the
                       value of KEY (Get_Value); repeatable
  --control CODE:TEXT  after the first completed round, carry out control CODE
                       with the bytes of TEXT (DeviceIoControl, 4-byte output
                       buffer); repeatable, run in the order given, each one
                       only when no command is in flight and finished (answer
                       or time-out) before the next control or poll.
                       Example: --control '310:{"signal_id":"006201","SetValue":"53.5"}'
                       A code without a command (e.g. 0:) reads the result of
                       the last control.
  --control-hex CODE:HEX
                       the same with the input given as hex digits
                       (e.g. 300:01020304050607)

Output:
  --events FILE        append one JSON object per line for every host event;
                       each has "event", then "time" (local time, ISO 8601
                       with milliseconds and UTC offset) and "unix_time"
                       (seconds since 1970, with milliseconds):
                         publish  {"event":"publish","data_id":D,"size":S,"record":"<hex>"}
                         alarm    {"event":"alarm","level":L,"key":K,"signal_id":I,
                                   "value":V,"name":N,"active":B,"number":U}
                         query    {"event":"query","key":K,"value":X} (null for NaN)
                                  or {"event":"query","key":K,"error":"<text>"}
                         control  {"event":"control","code":C,"input":"<hex>",
                                   "result":R,"output":O} (O null unless 4 bytes came back)
                         command  {"event":"command","cid1":A,"cid2":B,"data":"<hex>"}
                         answer   {"event":"answer","cid1":A,"rtn":R,"data":"<hex>"}
                                  (cid1, cid2 and rtn are numbers, 65 for 0x41)
                         error    {"event":"error","kind":K,"detail":T}
                         cache    {"event":"cache","file":F,"size":S,"loaded":B}
                                  (with "reason":T when not loaded)
                         history  {"event":"history","data_id":D,"size":S,"row":N}
                                  once the row is committed (N null without
                                  --history; "dropped":true for a lost row)
                         link     {"event":"link","state":S,"stale":B,...} when
                                  the communication state changes (see below)
                         line     {"event":"line","line":L,"state":"lost"|"open",
                                  "count":N,"detail":T} at each loss and
                                  reopening of a line (of many, the first ten,
                                  then every tenth)
                         reset, batch, ao_report, threshold: the other host
                                  calls of a round (see README)
  --events-max-bytes N
                       rotate the events file before it grows past N bytes:
                       FILE.2 becomes FILE.3, FILE.1 FILE.2, FILE FILE.1
                       (default 0: no limit). The events file and --log are
                       also opened afresh on SIGHUP and when FILE is moved
                       or deleted (e.g. by logrotate)
  --history FILE       SQLite database; one row per saved record in table
                       history(id, time, unix_time, data_id, record); created
                       if missing, rows appended (read it with norv-record);
                       a damaged database or one of another program is
                       refused; rows are saved off the polling path and kept
                       in memory (up to 1024) while the database cannot be
                       written
  --history-keep-days N
                       delete history rows older than N days (checked at
                       start and hourly; default 0: keep all)
  --cache FILE         the last published record image with its data id,
                       device type, time and checksum, rewritten atomically
                       after every round; at start-up an intact FILE of this
                       device is handed to the device first, so the last
                       known state is published before the unit answers; a
                       FILE that is not a cache is refused, never overwritten
  --cache-max-age SECONDS
                       load the cache only when written at most SECONDS ago
                       (default 3600; 0: any age)
  --log FILE           append the driver's own diagnostic lines to FILE
                       (default: discarded)
  --verbose            write the driver's diagnostic lines to standard error
  --trace FILE         record every byte on the line, both ways, with time
                       stamps and the line's settings (read it with
                       norv-trace, play it back with norv-sim --replay); an
                       existing trace is continued, another file is refused
  --trace-max-bytes N  when the trace would grow past N bytes (at least
                       4096), it is renamed FILE.1 and a new FILE begins
                       (default: no limit)
  --json               status on standard output as JSON lines (one "round"
                       object per round, one "alarm_change" object per alarm
                       that rises or clears, one "link" object each time the
                       communication state changes)
  --plain              one line per round even on a terminal (default when
                       standard output is not a terminal)
  --max-age SECONDS    values count as stale once the last completed round is
                       older than SECONDS (default 15)
  -h, --help           show this help and exit
  --version            show the version and exit

On a terminal the status is redrawn after every round and every second: the
unit's address, the line and its speed; the communication state; AC phases and
frequency, rectifier output voltage and modules (current, on/off, charge mode,
alarms in words), DC voltage and current, active alarms with an English name
beside the device's own text, and each alarm as it rises and clears with its
clock time (alarms are told apart by key, signal ID and number); every line is
cut to the terminal's size. The host's messages appear on the screen's message
line (and on standard error when that is not the terminal).

Communication state (screen, "link" in --json rounds and objects, events):
  waiting    no round has completed yet
  answering  the last round completed
  stalled    the unit is silent: answer time-outs in a row ("since" the first)
  failing    the unit answers, but 3 or more rounds in a row ended without
             completing; each change is also told once on standard error
  stale      the values on show are older than --max-age (or from --cache)
Line errors are counted per round and since start-up ("errors_total").
A port that cannot be opened (at start-up or later) is retried every 2 s.

As a systemd service (Type=notify, NOTIFY_SOCKET set) it tells READY=1 once
set up, WATCHDOG=1 from its loop when WatchdogSec= asks, and STOPPING=1 on its
way out. Lines on standard error never carry terminal control codes, so the
journal keeps each as one entry.

Exit status:
  0  --rounds N rounds completed, or stopped by Ctrl-C/SIGTERM without --rounds
  1  a resource cannot be used: the plug-in, an output file, a port that is
     no serial line (or that another program holds)
  2  bad command line or configuration
  3  gave up: --timeout SECONDS passed without a completed round (with --site:
     for a device, once the others finished; or a device stopped answering
     before --rounds N while the others finished), each device named
  4  stopped by Ctrl-C/SIGTERM before --rounds N rounds completed

Documentation: the manual pages smd-host(1) and norv-site(5) (the site
file); the docs/*.md texts named above are installed in share/doc/norv-538/
(/usr/share/doc/norv-538/ from the Debian package).
)HELP";
}

}  // namespace site
