// norv-sim: a simulated monitoring unit of a -48 V DC power system (or
// several at their own addresses on one line), on a pseudo-terminal or a
// loopback TCP port, for benches without the real thing.
#include <cerrno>
#include <chrono>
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
#include "host/trace_reader.h"
#include "sim/replay_table.h"
#include "sim/sim_options.h"
#include "sim/sim_service.h"

namespace {

// Turns the options into a list of units and, for a replay, a recorded trace, then starts one
// service on a pseudo-terminal or TCP port and sleeps until a signal arrives. In a replay a
// callback looks each answer up in the trace instead of letting the simulated unit reply. Log
// entries pass through one sink, which holds them until main has printed the endpoint. The sink
// and the trace are declared ahead of the service because its callbacks refer to them.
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
    "                         character; 1200, 2400, 4800, 9600, 19200, 38400,\n"
    "                         57600, 115200 or 230400, the speeds smd-host\n"
    "                         takes): an answer starts once its command\n"
    "                         could have crossed the line, and no character\n"
    "                         arrives before its time; default: answer at once\n"
    "  --log FILE|-           log every command and answer, one line each, to FILE\n"
    "                         (appended) or to standard output\n"
    "  --json                 write standard output and the log as JSON lines\n"
    "  --replay FILE          act as the unit recorded in the line trace FILE\n"
    "                         (smd-host --trace): each command gets the recorded\n"
    "                         answer to the same command (CID1, CID2, INFO), in\n"
    "                         recorded order, after the recorded pauses, faults\n"
    "                         and all; a command with no recorded answer gets\n"
    "                         none and is reported on standard error. --baud, if\n"
    "                         given, must be the trace's speed. The answers are\n"
    "                         read from FILE when asked for: leave it in place\n"
    "  --replay-speed X       play the recorded pauses X times as fast (default 1)\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n"
    "Stops cleanly on Ctrl-C or SIGTERM.\n"
    "\n"
    "Exit status: 0 stopped by Ctrl-C or SIGTERM, or listed/checked; 1 the\n"
    "pseudo-terminal, the TCP port or the log file cannot be used; 2 a bad\n"
    "command line, a scenario that cannot be read or is invalid, or two units\n"
    "at one address.\n";

// Read end and write end of the pipe that carries a signal to main's poll loop; -1 until pipe2
// fills them, before the handlers are installed.
int g_signal_pipe[2] = {-1, -1};

// Only writes one byte, because write is async-signal-safe while locks and stdio are not. The
// value is never looked at; a readable pipe is the whole message.
void on_signal(int) {
  const char c = 's';
  (void)!::write(g_signal_pipe[1], &c, 1);
}

int fail(const std::string& msg, int code = 1) {
  std::fprintf(stderr, "norv-sim: %s\n", msg.c_str());
  return code;
}

std::string json_line(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// The log goes to a file or standard output, one line at a time from the
// service thread. Lines are held back until the endpoint line is out, so that
// line is always the first on standard output.
struct LogSink {
  std::FILE* f = nullptr;
  // True only for a file opened by main, so the destructor leaves stdout open.
  bool own = false;
  bool json = false;
  bool ready = false;
  std::vector<std::string> held;
  // Guards ready and held, and keeps main's endpoint line and the service's log lines from mixing.
  std::mutex mu;

  // Formats outside the lock, then prints or queues under it. Testing ready and queueing must
  // share one lock, or a line could be queued after release had emptied the list and never be
  // printed.
  void write(const norvsim::LogEntry& e) {
    if (!f) return;
    const std::string line = json ? norvsim::format_log_json(e) : norvsim::format_log_text(e);
    std::lock_guard<std::mutex> lk(mu);
    if (!ready) {
      held.push_back(line);
      return;
    }
    std::fprintf(f, "%s\n", line.c_str());
    std::fflush(f);
  }
  // Called with mu held, once the endpoint line is written.
  void release() {
    // Takes no lock of its own: the caller already holds mu, and locking a std::mutex twice on one
    // thread is undefined.
    ready = true;
    if (!f) return;
    for (const std::string& line : held) std::fprintf(f, "%s\n", line.c_str());
    held.clear();
    std::fflush(f);
  }
  ~LogSink() {
    if (own && f) std::fclose(f);
  }
};

}  // namespace

// Scenarios and the trace are settled before the log is opened or the line started. Signal
// handlers are in place before the endpoint is printed, so whoever reads it can already stop the
// program cleanly.
int main(int argc, char** argv) {
  norvsim::SimOptions o;
  std::string err;
  if (!norvsim::parse_sim_options(argc, argv, o, err)) return fail(err, 2);
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (o.version) {
    std::printf("norv-sim (norv_538) %s\n", NORV_VERSION);
    return 0;
  }
  const bool use_tcp = o.use_tcp;
  const bool allow_remote = o.allow_remote;
  const bool list = o.list;
  const bool check = o.check;
  const bool json = o.json;
  const std::string& scenario_arg = o.scenario;
  const std::string& log_arg = o.log;
  const long address = o.address;
  // Not const, unlike its neighbours: a replay sets it to 0 once it has been compared with the
  // trace's speed.
  long baud = o.baud;
  const std::string& replay_arg = o.replay;
  const std::vector<std::string>& unit_args = o.units;  // --unit, in the order given
  double replay_speed = o.replay_speed;

  if (list) {
    for (const norvsim::BuiltinScenario& b : norvsim::builtin_scenarios()) {
      norvsim::Scenario sc;
      std::string err;
      // A built-in scenario that does not parse is still listed, with the parse error in brackets
      // as its description.
      const std::string desc =
          norvsim::parse_scenario(b.text, b.name, sc, err) ? sc.description : "(" + err + ")";
      if (json) {
        Json::Value v(Json::objectValue);
        v["name"] = b.name;
        v["description"] = desc;
        std::printf("%s\n", json_line(v).c_str());
      } else {
        // Names are padded to 14 columns: default, with 7 letters, gets 7 spaces and then the
        // separating one.
        std::printf("%-14s %s\n", b.name, desc.c_str());
      }
    }
    return 0;
  }

  // A scenario that cannot be had, or two units at one address, is a bad
  // command line or configuration.
  std::vector<norvsim::UnitSpec> units;
  // Both branches leave at least one unit in the list, which units.front() further down relies on.
  if (unit_args.empty()) {
    norvsim::UnitSpec one;
    if (!norvsim::load_scenario(scenario_arg, one.scenario, err)) return fail(err, 2);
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
    if (!norvsim::check_unit_specs(units, err)) return fail("--unit: " + err, 2);
  }

  std::unique_ptr<norvsim::ReplayTable> replay;
  if (!replay_arg.empty()) {
    // Read record by record; the answers are read again when asked for.
    replay = std::make_unique<norvsim::ReplayTable>();
    if (!norvsim::ReplayTable::from_file(replay_arg, *replay, err)) return fail(err);
    if (replay->truncated())
      std::fprintf(stderr, "norv-sim: %s: %s at byte %zu; replaying what comes before\n",
                   replay_arg.c_str(), replay->truncation().c_str(), replay->truncated_at());
    // Refused only when both speeds are known: --baud 9600 with a trace recorded at 19200 exits
    // with 2, while a trace without settings, or with speed 0, is let through.
    if (baud > 0 && replay->has_settings() && replay->settings().baud != 0 &&
        static_cast<long>(replay->settings().baud) != baud)
      return fail("--baud " + std::to_string(baud) + " differs from the speed of trace " +
                      replay_arg + " (" + std::to_string(replay->settings().baud) +
                      " baud); a trace replays at the speed it was recorded at",
                  2);
    if (replay->recorded() == 0)
      std::fprintf(stderr, "norv-sim: %s holds no command from a host; no command will be answered\n",
                   replay_arg.c_str());
    // The recorded pauses already hold the time the bytes took on the line.
    baud = 0;
    if (replay_speed <= 0) replay_speed = 1;
  }
  // Reaching this point means the scenarios, and the trace if one was given, have loaded; a
  // failure has already returned. That is why ok is fixed at true.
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

  LogSink sink;
  sink.json = json;
  if (log_arg == "-") {
    sink.f = stdout;
  } else if (!log_arg.empty()) {
    sink.f = std::fopen(log_arg.c_str(), "a");
    if (!sink.f) return fail("cannot open log file " + log_arg + ": " + std::strerror(errno));
    sink.own = true;
  }

  // Must come before the handlers, which write to this pipe.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Writing to a peer that has gone would otherwise end the process; with the signal ignored, the
  // write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  norvsim::ServiceOptions opt;
  opt.baud = static_cast<int>(baud);
  opt.allow_remote = allow_remote;
  if (sink.f) opt.log = [&sink](const norvsim::LogEntry& e) { sink.write(e); };
  if (replay) {
    // The recorded unit answers; each command and what it got goes to the
    // log as the unit's own would.
    const auto started = std::chrono::steady_clock::now();
    // Writes two log entries for each command: the command itself, then the answer or the silence.
    // One LogEntry serves both, so fields that belong to the command must be cleared before the
    // second.
    opt.responder = [&replay, replay_speed, &sink, started](const yd1363::ParseResult& r) {
      norvsim::LogEntry e;
      // Taken from the monotonic clock, so a change of the system time cannot make the log times
      // jump.
      e.t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (r.header_ok) {
        e.ver = r.frame.ver;
        e.adr = r.frame.adr;
        e.cid1 = r.frame.cid1;
        e.cid2 = r.frame.cid2;
        e.has_info = true;
        e.info = r.frame.info;
      }
      e.kind = norvsim::LogEntry::Command;
      e.text = "replay";
      sink.write(e);
      std::string why;
      norvsim::Reply reply;
      if (r.error != yd1363::FrameError::None) {
        why = std::string("a bad frame from the host (") + yd1363::frame_error_name(r.error) +
              ") is not answered";
      } else {
        reply = replay->answer(r.frame, replay_speed, why);
      }
      // These INFO bytes were the command's; left in place, they would be logged as part of the
      // answer.
      e.has_info = false;
      e.info.clear();
      // Keeps two kinds of silence apart: why is set when the command gets no recorded answer,
      // while an empty reply without it means the recorded unit itself stayed silent. Only the
      // first goes to standard error.
      if (!why.empty()) {
        std::fprintf(stderr, "norv-sim: replay: %s\n", why.c_str());
        e.kind = norvsim::LogEntry::Silent;
        e.text = why;
      } else if (reply.empty()) {
        e.kind = norvsim::LogEntry::Silent;
        e.text = "the recorded unit did not answer";
      } else {
        // The header of the first whole frame in the recorded bytes, if any.
        const std::vector<uint8_t> bytes = reply.joined();
        // Wiped so that recorded bytes without a readable header are not logged under the
        // command's. For an answer cid2 stays -1, because that place in the frame holds the return
        // code, which goes to rtn.
        e.cid1 = e.cid2 = e.ver = e.adr = -1;
        // The recorded bytes may hold several frames; the first with a good header is kept and
        // later ones are passed over.
        bool seen = false;
        yd1363::FrameParser p([&](const yd1363::ParseResult& a) {
          if (seen || !a.header_ok) return;
          seen = true;
          e.ver = a.frame.ver;
          e.adr = a.frame.adr;
          e.cid1 = a.frame.cid1;
          e.rtn = a.frame.cid2;
        });
        p.feed(bytes.data(), bytes.size());
        e.kind = norvsim::LogEntry::Answer;
        e.text = "recorded answer, " + std::to_string(reply.joined().size()) + " byte(s) in " +
                 std::to_string(reply.pieces.size()) + " piece(s)";
      }
      sink.write(e);
      return reply;
    };
  }

  std::unique_ptr<norvsim::Service> svc;
  if (use_tcp) {
    // On failure the result is null and err holds the reason. The exit status depends on that
    // text: one that begins with refusing gives 2, another gives 1, so the library's wording
    // matters here.
    svc = norvsim::Service::start_tcp(units, o.tcp_host, static_cast<int>(o.tcp_port), opt, err);
    // Listening beyond loopback unasked is a command-line matter.
    if (!svc && err.rfind("refusing", 0) == 0) return fail(err + "; pass --allow-remote to listen there", 2);
  } else {
    svc = norvsim::Service::start_pty(units, opt, err);
  }
  if (!svc) return fail(err);

  const std::string& ep = svc->endpoint();
  // The prefix tells the kind of line: tcp:HOST:5000 loses its first 4 characters and is printed
  // as tcp HOST:5000, while text without the prefix is taken whole as the device path.
  const bool is_tcp = ep.rfind("tcp:", 0) == 0;
  const std::string where = is_tcp ? ep.substr(4) : ep;
  {
    // Held from the endpoint line through release, so the log line of an early command cannot get
    // in front of it.
    std::lock_guard<std::mutex> lk(sink.mu);
    if (json) {
      Json::Value v(Json::objectValue);
      v[is_tcp ? "tcp" : "pty"] = where;
      if (replay) v["replay"] = replay_arg;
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
    // Standard output is fully buffered when it is a pipe; without the flush, a program waiting
    // for the endpoint could wait on.
    std::fflush(stdout);
    sink.release();
  }

  // Wait for Ctrl-C or SIGTERM.
  for (;;) {
    // Waits without a time limit. If a signal interrupts poll, the EINTR sends the loop round
    // again and the handler's byte then ends it. Another poll error ends it too, rather than
    // spinning.
    pollfd p{g_signal_pipe[0], POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) break;
  }
  // Stopped before the counts below are read, as the responder changes them while commands come
  // in.
  svc->stop();
  if (replay)
    std::fprintf(stderr, "norv-sim: replay: %zu command(s), %zu answered from the trace, %zu not\n",
                 replay->commands(), replay->answered(), replay->unmatched());
  return 0;
}
