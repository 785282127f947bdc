// norv-sim: a simulated monitoring unit of a -48 V DC power system (or
// several at their own addresses on one line), on a pseudo-terminal or a
// loopback TCP port, for benches without the real thing.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <json/json.h>

#include "norv_version.h"
#include "sim/sim_service.h"
#include "tools/runner/arg_scanner.h"

namespace {

// Has to be kept in step with main: the ranges, the exclusions between options and the exit
// statuses given here are all decided there, the statuses by the code handed to fail.
const char kUsage[] =
    "Usage: norv-sim [options]\n"
    "A simulated monitoring unit (YD/T 1363.3) with a power system behind it.\n"
    "\n"
    "  --pty                  serve on a new pseudo-terminal (default); prints\n"
    "                         \"pty PATH\", the serial device to open\n"
    "  --tcp HOST:PORT        serve on a TCP port; PORT 0 picks a free one; prints\n"
    "                         \"tcp HOST:PORT\"\n"
    "  --allow-remote         allow --tcp on an address other than loopback\n"
    "  --scenario NAME|FILE   built-in scenario or scenario JSON file (default:\n"
    "                         the built-in \"default\")\n"
    "  --list-scenarios       list the built-in scenarios and exit\n"
    "  --check                load the scenario, report problems, and exit\n"
    "  --address N            answer at address N (0-255) instead of the\n"
    "                         scenario's\n"
    "  --unit ADDR[:SCENARIO] a unit at address ADDR (0-255) with its own\n"
    "                         scenario (name or file; default \"default\");\n"
    "                         repeat for several units on the one line, each\n"
    "                         answering only its own address (in place of\n"
    "                         --scenario and --address)\n"
    "  --baud N               keep to the timing of a line at N baud (10 bits a\n"
    "                         character): an answer starts once its command\n"
    "                         could have crossed the line, and no character\n"
    "                         arrives before its time; default: answer at once\n"
    "  --log FILE|-           log every command and answer, one line each, to FILE\n"
    "                         (appended) or to standard output\n"
    "  --json                 write standard output and the log as JSON lines\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n"
    "Stops cleanly on Ctrl-C or SIGTERM.\n"
    "\n"
    "Exit status: 0 stopped by Ctrl-C or SIGTERM, or listed/checked; 1 the\n"
    "pseudo-terminal, the TCP port or the log file cannot be used; 2 a bad\n"
    "command line, a scenario that cannot be read or is invalid, or two units\n"
    "at one address.\n";

// Global because a signal handler gets no context. The handler writes to [1] and main waits on
// [0]; both are -1 until pipe2 has run, so the handlers must be installed after it.
int g_signal_pipe[2] = {-1, -1};

// write is among the few calls allowed in a signal handler, so stopping the service is left to
// main. The byte's value has no meaning; its arrival is the message.
void on_signal(int) {
  const char c = 's';
  (void)!::write(g_signal_pipe[1], &c, 1);
}

// Returns the code so that main can write "return fail(...)". The default 1 is for a resource that
// cannot be used; a bad command line or scenario passes 2.
int fail(const std::string& msg, int code = 1) {
  std::fprintf(stderr, "norv-sim: %s\n", msg.c_str());
  return code;
}

// An empty indentation puts the whole value on one line, which the JSON lines output depends on.
std::string json_line(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// Takes decimal digits alone, so signs, blanks and an empty text are refused while "007" is 7. At
// most ten digits keep the sum within a 64-bit long before the range is checked. On failure out is
// left as it was.
bool parse_int(const std::string& s, long lo, long hi, long& out) {
  if (s.empty() || s.size() > 10) return false;
  long x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  if (x < lo || x > hi) return false;
  out = x;
  return true;
}

// The log goes to a file or standard output, one line at a time from the
// service thread. Lines are held back until the endpoint line is out, so that
// line is always the first on standard output.
struct LogSink {
  // Null means no log was asked for, and write then returns at once.
  std::FILE* f = nullptr;
  // True for a file opened by main, false for standard output, which the destructor must not
  // close.
  bool own = false;
  bool json = false;
  // Guarded by mu together with held: while false, lines are collected in held; release turns it
  // true once and for good.
  bool ready = false;
  std::vector<std::string> held;
  std::mutex mu;

  void write(const norvsim::LogEntry& e) {
    if (!f) return;
    const std::string line = json ? norvsim::format_log_json(e) : norvsim::format_log_text(e);
    // Taken after the formatting, so the lock covers just the choice between holding and writing,
    // and the write itself.
    std::lock_guard<std::mutex> lk(mu);
    if (!ready) {
      held.push_back(line);
      return;
    }
    std::fprintf(f, "%s\n", line.c_str());
    // Flushed line by line so that a reader following the log sees an entry when it happens.
    std::fflush(f);
  }
  // Called with mu held, once the endpoint line is written.
  void release() {
    ready = true;
    if (!f) return;
    // Held lines go out in the order they came. As the caller holds mu, no newer line can get
    // ahead of them.
    for (const std::string& line : held) std::fprintf(f, "%s\n", line.c_str());
    held.clear();
    std::fflush(f);
  }
  ~LogSink() {
    if (own && f) std::fclose(f);
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool use_tcp = false;
  bool allow_remote = false;
  bool list = false;
  bool check = false;
  bool json = false;
  std::string tcp_spec;
  std::string scenario_arg;
  std::string log_arg;
  // -1 stands for "not given", because 0 is a valid address; the check against --unit relies on
  // this.
  long address = -1;
  // 0 stands for no --baud, which the parser cannot produce since it starts at 1.
  long baud = 0;

  // Needed just to notice a clash with --tcp; with neither option the service runs on a
  // pseudo-terminal anyway.
  bool use_pty = false;
  std::string address_text, baud_text;
  std::vector<std::string> unit_args;  // --unit, in the order given
  runner::ArgScanner args(argc, argv);
  std::string err;
  while (args.next()) {
    const std::string& a = args.arg();
    const auto flag = [&](bool& target) { return args.flag(target, err); };
    const auto need = [&](std::string& target) { return args.value(target, err); };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      bool help = false;
      if (!flag(help)) return fail(err, 2);
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      bool version = false;
      if (!flag(version)) return fail(err, 2);
      std::printf("norv-sim (norv_538) %s\n", NORV_VERSION);
      return 0;
    } else if (a == "--pty") {
      ok = flag(use_pty);
    } else if (a == "--tcp") {
      ok = need(tcp_spec);
      use_tcp = true;
    } else if (a == "--allow-remote") {
      ok = flag(allow_remote);
    } else if (a == "--scenario") {
      ok = need(scenario_arg);
      // An empty text means "not given" further down, so it is refused here and does not silently
      // become the default scenario.
      if (ok && scenario_arg.empty()) return fail("--scenario needs a name or a file", 2);
    } else if (a == "--list-scenarios") {
      ok = flag(list);
    } else if (a == "--check") {
      ok = flag(check);
    } else if (a == "--address") {
      ok = need(address_text);
      if (ok && !parse_int(address_text, 0, 255, address))
        return fail("--address \"" + address_text + "\": expected a number from 0 to 255", 2);
    } else if (a == "--unit") {
      std::string u;
      ok = need(u);
      // Only collected here and parsed after the loop, so clashes between options are reported
      // before a bad unit text.
      if (ok) unit_args.push_back(u);
    } else if (a == "--baud") {
      ok = need(baud_text);
      if (ok && !parse_int(baud_text, 1, 4000000, baud))
        return fail("--baud \"" + baud_text + "\": expected a number from 1 to 4000000", 2);
    } else if (a == "--log") {
      ok = need(log_arg);
      if (ok && log_arg.empty()) return fail("--log needs a file or -", 2);
    } else if (a == "--json") {
      ok = flag(json);
    } else if (args.is_option()) {
      return fail("unknown option \"" + a + "\" (see --help)", 2);
    } else {
      return fail("unexpected argument \"" + a + "\" (see --help)", 2);
    }
    if (!ok) return fail(err, 2);
  }
  // Options that cannot hold together.
  if (use_pty && use_tcp) return fail("--pty and --tcp exclude each other (one line at a time)", 2);
  if (allow_remote && !use_tcp) return fail("--allow-remote works only with --tcp", 2);
  if (list && (check || !scenario_arg.empty() || !unit_args.empty()))
    return fail("--list-scenarios lists the built-in scenarios; it takes no --scenario, --unit or --check", 2);
  if (!unit_args.empty() && (!scenario_arg.empty() || address >= 0))
    return fail("--unit gives each unit its address and scenario; it takes no --scenario or --address", 2);
  std::string tcp_host;
  long tcp_port = 0;
  if (use_tcp) {
    // The last colon splits host and port, so an IPv6 host may contain colons: "[::1]:5000" gives
    // "[::1]" and "5000", and the brackets are removed below. An empty port fails in parse_int, an
    // empty host in the check after it.
    const auto colon = tcp_spec.rfind(':');
    if (colon == std::string::npos) return fail("--tcp \"" + tcp_spec + "\": expected HOST:PORT", 2);
    tcp_host = tcp_spec.substr(0, colon);
    const std::string port_text = tcp_spec.substr(colon + 1);
    if (tcp_host.size() >= 2 && tcp_host.front() == '[' && tcp_host.back() == ']')
      tcp_host = tcp_host.substr(1, tcp_host.size() - 2);
    if (tcp_host.empty() || !parse_int(port_text, 0, 65535, tcp_port))
      return fail("--tcp \"" + tcp_spec + "\": expected HOST:PORT with PORT 0 to 65535", 2);
  }

  if (list) {
    for (const norvsim::BuiltinScenario& b : norvsim::builtin_scenarios()) {
      norvsim::Scenario sc;
      std::string err;
      // A built-in scenario that does not parse still gets its line, with the reason in brackets
      // as its description, so one bad entry does not hide the rest.
      const std::string desc =
          norvsim::parse_scenario(b.text, b.name, sc, err) ? sc.description : "(" + err + ")";
      if (json) {
        Json::Value v(Json::objectValue);
        v["name"] = b.name;
        v["description"] = desc;
        std::printf("%s\n", json_line(v).c_str());
      } else {
        std::printf("%-14s %s\n", b.name, desc.c_str());
      }
    }
    return 0;
  }

  // A scenario that cannot be had, or two units at one address, is a bad
  // command line or configuration.
  std::vector<norvsim::UnitSpec> units;
  if (unit_args.empty()) {
    norvsim::UnitSpec one;
    if (!norvsim::load_scenario(scenario_arg, one.scenario, err)) return fail(err, 2);
    // Still -1 if --address was not given; the unit then answers at the scenario's own address.
    one.address = static_cast<int>(address);
    one.source = scenario_arg.empty() ? "default" : scenario_arg;
    units.push_back(std::move(one));
  } else {
    for (const std::string& text : unit_args) {
      norvsim::UnitSpec u;
      // The library names the text as 'unit "TEXT"'; here it is the option.
      if (!norvsim::parse_unit_spec(text, u, err)) return fail("--" + err, 2);
      units.push_back(std::move(u));
    }
    // Two units at one address can be noticed only once all of them are parsed.
    if (!norvsim::check_unit_specs(units, err)) return fail("--unit: " + err, 2);
  }
  // Every scenario has been loaded by now and a bad one has already ended the program with status
  // 2, so "ok" is a constant here and what remains is to print the counts.
  if (check) {
    for (const norvsim::UnitSpec& u : units) {
      const norvsim::Scenario& sc = u.scenario;
      const std::string& what = u.scenario_label();
      if (json) {
        Json::Value v(Json::objectValue);
        if (!unit_args.empty()) v["unit"] = u.effective_address();
        v["scenario"] = what;
        v["ok"] = true;
        v["ac_channels"] = static_cast<int>(sc.system.ac.channels.size());
        v["modules"] = static_cast<int>(sc.system.rc.modules.size());
        v["dc_units"] = static_cast<int>(sc.system.dc.units.size());
        v["events"] = static_cast<int>(sc.events.size());
        v["faults"] = static_cast<int>(sc.faults.size());
        std::printf("%s\n", json_line(v).c_str());
      } else {
        const std::string who =
            unit_args.empty() ? std::string() : "unit " + std::to_string(u.effective_address()) + " ";
        std::printf("%s%s: ok (%zu AC inputs, %zu modules, %zu DC units, %zu events, %zu faults)\n",
                    who.c_str(), what.c_str(), sc.system.ac.channels.size(), sc.system.rc.modules.size(),
                    sc.system.dc.units.size(), sc.events.size(), sc.faults.size());
      }
    }
    return 0;
  }

  // Declared before the service, whose log callback refers to it: locals are destroyed in reverse
  // order, so the sink and its file outlive the service.
  LogSink sink;
  sink.json = json;
  if (log_arg == "-") {
    sink.f = stdout;
  } else if (!log_arg.empty()) {
    sink.f = std::fopen(log_arg.c_str(), "a");
    if (!sink.f) return fail("cannot open log file " + log_arg + ": " + std::strerror(errno));
    sink.own = true;
  }

  // The pipe and the handlers are ready before the service starts. A signal during start-up then
  // leaves its byte in the pipe, and the wait at the end returns at once.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Writing to a pipe or socket whose reader has gone then fails with an error instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  norvsim::ServiceOptions opt;
  opt.baud = static_cast<int>(baud);
  opt.allow_remote = allow_remote;
  if (sink.f) opt.log = [&sink](const norvsim::LogEntry& e) { sink.write(e); };

  std::unique_ptr<norvsim::Service> svc;
  if (use_tcp) {
    svc = norvsim::Service::start_tcp(units, tcp_host, static_cast<int>(tcp_port), opt, err);
    // Listening beyond loopback unasked is a command-line matter.
    if (!svc && err.rfind("refusing", 0) == 0) return fail(err + "; pass --allow-remote to listen there", 2);
  } else {
    svc = norvsim::Service::start_pty(units, opt, err);
  }
  if (!svc) return fail(err);

  // Either "tcp:HOST:PORT" or the path of the pseudo-terminal; the four characters "tcp:" are cut
  // off for printing.
  const std::string& ep = svc->endpoint();
  const bool is_tcp = ep.rfind("tcp:", 0) == 0;
  const std::string where = is_tcp ? ep.substr(4) : ep;
  {
    // The service is already running and may log. Holding the lock from here through release keeps
    // its lines behind the endpoint line.
    std::lock_guard<std::mutex> lk(sink.mu);
    if (json) {
      Json::Value v(Json::objectValue);
      v[is_tcp ? "tcp" : "pty"] = where;
      // The first unit's scenario; the "units" list below names the address and scenario of each.
      v["scenario"] = units.front().scenario.name;
      Json::Value list(Json::arrayValue);
      for (const norvsim::UnitSpec& u : units) {
        Json::Value one(Json::objectValue);
        one["address"] = u.effective_address();
        one["scenario"] = u.scenario.name;
        list.append(one);
      }
      v["units"] = list;
      std::printf("%s\n", json_line(v).c_str());
    } else {
      std::printf("%s %s\n", is_tcp ? "tcp" : "pty", where.c_str());
    }
    // Standard output is fully buffered when it goes to a pipe, so without this a program waiting
    // for the endpoint would wait on.
    std::fflush(stdout);
    sink.release();
  }

  // Wait for Ctrl-C or SIGTERM.
  for (;;) {
    pollfd p{g_signal_pipe[0], POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r > 0) break;
    // A signal interrupts poll with EINTR after the handler has written its byte, so the next
    // round finds the pipe readable and leaves above. Other failures end the wait as well, since
    // polling again could spin.
    if (r < 0 && errno != EINTR) break;
  }
  svc->stop();
  return 0;
}
