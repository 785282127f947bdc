// norv-sim: a simulated monitoring unit of a -48 V DC power system, on a
// pseudo-terminal or a loopback TCP port, for benches without the real thing.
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

#include "sim/sim_options.h"
#include "sim/sim_service.h"

namespace {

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
    "  --baud N               send answers at the line rate of N baud (10 bits a\n"
    "                         byte); default: at once\n"
    "  --log FILE|-           log every command and answer, one line each, to FILE\n"
    "                         (appended) or to standard output\n"
    "  --json                 write standard output and the log as JSON lines\n"
    "  --help                 show this text\n"
    "\n"
    "Stops cleanly on Ctrl-C or SIGTERM.\n";

int g_signal_pipe[2] = {-1, -1};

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
  bool own = false;
  bool json = false;
  bool ready = false;
  std::vector<std::string> held;
  std::mutex mu;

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

int main(int argc, char** argv) {
  norvsim::SimOptions o;
  std::string err;
  if (!norvsim::parse_sim_options(argc, argv, o, err)) return fail(err, 2);
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool use_tcp = o.use_tcp;
  const bool allow_remote = o.allow_remote;
  const bool list = o.list;
  const bool check = o.check;
  const bool json = o.json;
  const std::string& tcp_spec = o.tcp_spec;
  const std::string& scenario_arg = o.scenario;
  const std::string& log_arg = o.log;
  const long address = o.address;
  const long baud = o.baud;

  if (list) {
    for (const norvsim::BuiltinScenario& b : norvsim::builtin_scenarios()) {
      norvsim::Scenario sc;
      std::string err;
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

  norvsim::Scenario sc;
  if (!norvsim::load_scenario(scenario_arg, sc, err)) return fail(err);
  if (check) {
    const std::string what = scenario_arg.empty() ? "default" : scenario_arg;
    if (json) {
      Json::Value v(Json::objectValue);
      v["scenario"] = what;
      v["ok"] = true;
      v["ac_channels"] = static_cast<int>(sc.system.ac.channels.size());
      v["modules"] = static_cast<int>(sc.system.rc.modules.size());
      v["dc_units"] = static_cast<int>(sc.system.dc.units.size());
      v["events"] = static_cast<int>(sc.events.size());
      v["faults"] = static_cast<int>(sc.faults.size());
      std::printf("%s\n", json_line(v).c_str());
    } else {
      std::printf("%s: ok (%zu AC inputs, %zu modules, %zu DC units, %zu events, %zu faults)\n",
                  what.c_str(), sc.system.ac.channels.size(), sc.system.rc.modules.size(),
                  sc.system.dc.units.size(), sc.events.size(), sc.faults.size());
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

  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  norvsim::ServiceOptions opt;
  opt.address = static_cast<int>(address);
  opt.baud = static_cast<int>(baud);
  opt.allow_remote = allow_remote;
  if (sink.f) opt.log = [&sink](const norvsim::LogEntry& e) { sink.write(e); };

  std::unique_ptr<norvsim::Service> svc;
  if (use_tcp) {
    std::string host;
    std::string port_text;
    const auto colon = tcp_spec.rfind(':');
    if (colon == std::string::npos) return fail("--tcp: expected HOST:PORT, got \"" + tcp_spec + "\"", 2);
    host = tcp_spec.substr(0, colon);
    port_text = tcp_spec.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    long port = 0;
    if (host.empty() || !norvsim::parse_sim_number(port_text, 0, 65535, port))
      return fail("--tcp: expected HOST:PORT with PORT 0 to 65535, got \"" + tcp_spec + "\"", 2);
    svc = norvsim::Service::start_tcp(sc, host, static_cast<int>(port), opt, err);
    if (!svc && err.rfind("refusing", 0) == 0) err += "; pass --allow-remote to listen there";
  } else {
    svc = norvsim::Service::start_pty(sc, opt, err);
  }
  if (!svc) return fail(err);

  const std::string& ep = svc->endpoint();
  const bool is_tcp = ep.rfind("tcp:", 0) == 0;
  const std::string where = is_tcp ? ep.substr(4) : ep;
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    if (json) {
      Json::Value v(Json::objectValue);
      v[is_tcp ? "tcp" : "pty"] = where;
      v["scenario"] = sc.name;
      std::printf("%s\n", json_line(v).c_str());
    } else {
      std::printf("%s %s\n", is_tcp ? "tcp" : "pty", where.c_str());
    }
    std::fflush(stdout);
    sink.release();
  }

  // Wait for Ctrl-C or SIGTERM.
  for (;;) {
    pollfd p{g_signal_pipe[0], POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) break;
  }
  svc->stop();
  return 0;
}
