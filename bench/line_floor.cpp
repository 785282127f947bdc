// What the site host's line pattern costs the kernel and nothing more: a
// client that drives simulated units over loopback TCP lines exactly as the
// site host's transport does (one epoll thread; per line a round-robin over
// its units; per device a quiet round of three commands, each sent once the
// answer before it is complete; the socket's receive low-water mark set to
// the answer's expected length; a device's next round no earlier than two
// whole seconds past the second its last one ended in; a status line per
// round), with none of the host's own work (no decoding, no alarm rules, no
// record, no state for outputs). Its CPU per device-round is the floor
// under the site host's.
//
//   line_floor --line HOST:PORT [--line HOST:PORT ...] [--units N]
//              [--warmup S] [--seconds S] [--baud B] [--json]
//
// Each round's status line goes to standard output as it completes; the
// result is the last line (readable, or one JSON object with --json).
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/port.h"
#include "host/yd1363_frame.h"
#include "norv_version.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int kCommands = 3;
// The shortest frame: SOI, 12 header characters, CHKSUM, EOI.
constexpr std::size_t kMinFrameChars = 18;
// SOI, VER, ADR, CID1, RTN and LENGTH.
constexpr std::size_t kHeaderChars = 13;
constexpr milliseconds kAnswerTimeout(1000);
constexpr milliseconds kHoldMargin(5);
constexpr milliseconds kPastSecond(20);
// How long past either end of the window a wake-up with every line idle is
// waited for.
constexpr std::chrono::seconds kEdgeSlack(3);

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
  std::vector<std::string> lines;
  int units = 1;
  double warmup_s = 6;
  double seconds = 24;
  int baud = 9600;
  bool json = false;
};

struct Unit {
  int address = 0;
  std::vector<unsigned char> command[kCommands];
  std::size_t expected[kCommands] = {kMinFrameChars, kMinFrameChars, kMinFrameChars};
  Clock::time_point due{};  // the earliest start of its next round
  Clock::time_point started{};
  long long rounds = 0;
  std::string name;
};

struct Line {
  std::string spec;
  // The host's own TCP port (non-blocking, TCP_NODELAY), opened as the
  // site host opens it; the floor then uses its descriptor directly.
  std::unique_ptr<Port> port;
  int fd = -1;
  std::vector<Unit> units;
  std::size_t last_turn = 0;
  bool busy = false;  // a command in flight
  std::size_t unit = 0;
  int step = 0;
  Clock::time_point deadline{};
  Clock::time_point hold_until = Clock::time_point::max();
  int lowat = 1;
  std::vector<unsigned char> answer;  // from SOI on
  std::size_t total = 0;              // the answer's length from its header, 0 unknown
  long long round_chars = 0;          // of the round under way
};

// What is counted; the window is the difference of two of these.
struct Counters {
  long long rounds = 0;
  long long timeouts = 0;
  long long refused = 0;  // answers with a return code other than 00
  long long chars = 0;    // read and written
  long long round_chars = 0;  // read and written in the rounds completed
  long long waits = 0;    // epoll_wait calls that returned
  long long cpu_us = 0;
  long long wakeups = 0;  // voluntary context switches
  Clock::time_point t{};
};

Counters g_count;

void usage(FILE* f) {
  std::fprintf(f,
               "usage: line_floor --line HOST:PORT [--line HOST:PORT ...] [--units N] [--warmup S]\n"
               "                  [--seconds S] [--baud B] [--json]\n"
               "Drives quiet rounds on simulated units (norv-sim --tcp) the way the site host's\n"
               "transport does and nothing else, and prints the CPU time a device-round costs.\n"
               "  --line HOST:PORT  a line (one TCP connection); repeat for more lines\n"
               "  --units N         units on each line, addresses 1 to N (default 1, at most 254)\n"
               "  --warmup S        seconds before the measured window (default 6)\n"
               "  --seconds S       the measured window in seconds (default 24)\n"
               "  --baud B          the lines' speed, for the line time and the input hold (default 9600)\n"
               "  --json            the result as one JSON object\n"
               "  --help, --version\n"
               "Each completed round writes a status line to standard output; the result is the last\n"
               "line. Exit 0 done, 1 a line cannot be connected or was lost, 2 bad command line,\n"
               "4 interrupted.\n");
}

bool parse_number(const char* s, double lo, double hi, double& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  if (errno || *end || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

// 0 run, 1 done (--help/--version), 2 bad command line.
int parse(int argc, char** argv, Options& o) {
  auto bad = [](const std::string& what) {
    std::fprintf(stderr, "line_floor: %s (see --help)\n", what.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 1;
    }
    if (a == "--version") {
      std::printf("line_floor %s\n", NORV_VERSION);
      return 1;
    }
    if (a == "--json") {
      o.json = true;
      continue;
    }
    const bool takes = a == "--line" || a == "--units" || a == "--warmup" || a == "--seconds" ||
                       a == "--baud";
    if (!takes) return bad("unknown option \"" + a + "\"");
    if (i + 1 >= argc) return bad(a + " needs a value");
    const char* v = argv[++i];
    double d = 0;
    if (a == "--line") {
      const std::string s = v;
      const auto colon = s.rfind(':');
      double port = 0;
      if (colon == std::string::npos || colon == 0 ||
          !parse_number(s.c_str() + colon + 1, 1, 65535, port))
        return bad("--line \"" + s + "\": expected HOST:PORT with PORT 1 to 65535");
      o.lines.push_back(s);
    } else if (a == "--units") {
      if (!parse_number(v, 1, 254, d) || d != static_cast<int>(d))
        return bad("--units \"" + std::string(v) + "\": expected a whole number 1 to 254");
      o.units = static_cast<int>(d);
    } else if (a == "--warmup") {
      if (!parse_number(v, 0, 86400, d))
        return bad("--warmup \"" + std::string(v) + "\": expected seconds 0 to 86400");
      o.warmup_s = d;
    } else if (a == "--seconds") {
      if (!parse_number(v, 0.1, 86400, d))
        return bad("--seconds \"" + std::string(v) + "\": expected seconds 0.1 to 86400");
      o.seconds = d;
    } else {
      if (!parse_number(v, 300, 4000000, d) || d != static_cast<int>(d))
        return bad("--baud \"" + std::string(v) + "\": expected a whole number 300 to 4000000");
      o.baud = static_cast<int>(d);
    }
  }
  if (o.lines.empty()) return bad("no --line given");
  return 0;
}

// The earliest moment a round ending now lets the device's next one start:
// the second boundary two whole seconds after the current wall-clock second,
// a little past it so the device's own clock has moved on too.
Clock::time_point gate_after(Clock::time_point now) {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const nanoseconds into_second(wall.tv_nsec);
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(2) - into_second +
                                                           kPastSecond);
}

Clock::duration chars_time(std::size_t chars, int baud) {
  return std::chrono::duration_cast<Clock::duration>(
      nanoseconds(static_cast<long long>(chars) * 10LL * 1000000000LL / baud));
}

class Floor {
 public:
  Floor(const Options& o) : opt_(o) {}

  // 0 running, 1 and err when a line fails.
  int open(std::string& err) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      err = std::string("epoll: ") + std::strerror(errno);
      return 1;
    }
    lines_.resize(opt_.lines.size());
    const Clock::time_point now = Clock::now();
    for (std::size_t l = 0; l < lines_.size(); ++l) {
      Line& ln = lines_[l];
      ln.spec = opt_.lines[l];
      ln.port = make_port("tcp:" + ln.spec, err);
      if (!ln.port) return 1;
      if (!ln.port->open(opt_.baud)) {
        err = ln.port->error();
        return 1;
      }
      ln.fd = ln.port->fd();
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = l;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, ln.fd, &ev) != 0) {
        err = "epoll: " + std::string(std::strerror(errno));
        return 1;
      }
      ln.answer.reserve(yd1363::kMaxFrameChars);
      ln.units.resize(static_cast<std::size_t>(opt_.units));
      for (int a = 1; a <= opt_.units; ++a) {
        Unit& u = ln.units[static_cast<std::size_t>(a - 1)];
        u.address = a;
        u.name = "l" + std::to_string(l) + "u" + std::to_string(a);
        // The three commands of a quiet round: AC analog (with its data
        // byte), rectifier analog, DC analog.
        const unsigned char group = 1;
        yd1363::encode_frame(0x20, static_cast<unsigned char>(a), 0x40, 0x41, &group, 1,
                             u.command[0]);
        yd1363::encode_frame(0x20, static_cast<unsigned char>(a), 0x41, 0x41, nullptr, 0,
                             u.command[1]);
        yd1363::encode_frame(0x20, static_cast<unsigned char>(a), 0x42, 0x41, nullptr, 0,
                             u.command[2]);
        u.due = now;
      }
      ln.last_turn = ln.units.size() - 1;
    }
    return 0;
  }

  // 0 done, 1 a line lost, 4 interrupted.
  int run(std::string& err) {
    const Clock::time_point t0 = Clock::now();
    const Clock::time_point window_start =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.warmup_s));
    const auto window = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(opt_.seconds));
    Clock::time_point window_end = Clock::time_point::max();
    bool measuring = false;
    for (Line& ln : lines_)
      if (!next_turn(ln, t0, err)) return 1;
    epoll_event evs[64];
    for (;;) {
      if (g_stop) return 4;
      Clock::time_point wake = Clock::time_point::max();
      for (const Line& ln : lines_) wake = std::min(wake, next_moment(ln));
      // The window's ends are taken at wake-ups the lines need anyway (so
      // measuring adds none of its own unless the lines are idle long), at
      // the first one past the end with no round under way, so the window
      // holds whole rounds; lines that are never all idle take the first
      // wake-up a while past the end.
      const Clock::time_point edge = measuring ? window_end : window_start;
      const Clock::time_point latest = edge + kEdgeSlack;
      wake = std::min(wake, latest);
      const Clock::time_point before = Clock::now();
      int timeout = 0;
      if (wake > before) {
        const auto ms = std::chrono::duration_cast<milliseconds>(wake - before + milliseconds(1) -
                                                                 nanoseconds(1));
        timeout = static_cast<int>(std::min<long long>(ms.count(), INT_MAX));
      }
      const int n = ::epoll_wait(ep_, evs, 64, timeout);
      if (n < 0 && errno != EINTR) {
        err = std::string("epoll_wait: ") + std::strerror(errno);
        return 1;
      }
      ++g_count.waits;
      const Clock::time_point now = Clock::now();
      if (now >= edge && (now >= latest || all_idle())) {
        if (measuring) {
          end_ = snapshot(now);
          return 0;
        }
        start_ = snapshot(now);
        window_end = now + window;
        measuring = true;
      }
      for (int i = 0; i < n; ++i) {
        Line& ln = lines_[static_cast<std::size_t>(evs[i].data.u64)];
        if (!readable(ln, now, err)) return 1;
      }
      for (Line& ln : lines_) {
        if (ln.busy && ln.lowat > 1 && now >= ln.hold_until) {
          // The hold ran out: whatever came is taken.
          set_lowat(ln, 1);
          ln.hold_until = Clock::time_point::max();
          if (!readable(ln, now, err)) return 1;
        }
        if (ln.busy && now >= ln.deadline) {
          ++g_count.timeouts;
          status(ln.units[ln.unit], "timed out");
          end_round(ln, now);
        }
        if (!ln.busy && !next_turn(ln, now, err)) return 1;
      }
    }
  }

  const Counters& start() const { return start_; }
  const Counters& end() const { return end_; }

 private:
  bool all_idle() const {
    for (const Line& ln : lines_)
      if (ln.busy) return false;
    return true;
  }

  static Clock::time_point next_moment(const Line& ln) {
    if (ln.busy) return std::min(ln.deadline, ln.lowat > 1 ? ln.hold_until : Clock::time_point::max());
    Clock::time_point t = Clock::time_point::max();
    for (const Unit& u : ln.units) t = std::min(t, u.due);
    return t;
  }

  Counters snapshot(Clock::time_point now) const {
    Counters c = g_count;
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    c.cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
               ru.ru_stime.tv_usec;
    c.wakeups = ru.ru_nvcsw;
    c.t = now;
    return c;
  }

  void set_lowat(Line& ln, int want) {
    if (want < 1) want = 1;
    if (want == ln.lowat) return;
    if (::setsockopt(ln.fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) ln.lowat = want;
  }

  // Holds input back until `need` more characters can have come, for no
  // longer than they take at the line's speed and a margin.
  void hold(Line& ln, std::size_t need, std::size_t before, Clock::time_point now) {
    if (need <= 1) {
      set_lowat(ln, 1);
      ln.hold_until = Clock::time_point::max();
      return;
    }
    Clock::time_point until = now + chars_time(need + before, opt_.baud) + kHoldMargin;
    until = std::min(until, ln.deadline - milliseconds(2));
    if (until <= now) {
      set_lowat(ln, 1);
      ln.hold_until = Clock::time_point::max();
      return;
    }
    set_lowat(ln, static_cast<int>(std::min<std::size_t>(need, 65536)));
    ln.hold_until = until;
  }

  bool send(Line& ln, Clock::time_point now, std::string& err) {
    Unit& u = ln.units[ln.unit];
    const std::vector<unsigned char>& c = u.command[ln.step];
    const ssize_t w = ::write(ln.fd, c.data(), c.size());
    if (w != static_cast<ssize_t>(c.size())) {
      err = ln.spec + ": " + (w < 0 ? std::strerror(errno) : "command not written whole");
      return false;
    }
    g_count.chars += w;
    ln.round_chars += w;
    ln.busy = true;
    ln.answer.clear();
    ln.total = 0;
    ln.deadline = now + kAnswerTimeout;
    hold(ln, std::max(u.expected[ln.step], kMinFrameChars), c.size(), now);
    return true;
  }

  // Starts the round of the next unit on the line whose gate is open, in
  // turn after the one that had the last.
  bool next_turn(Line& ln, Clock::time_point now, std::string& err) {
    const std::size_t n = ln.units.size();
    for (std::size_t k = 1; k <= n; ++k) {
      const std::size_t i = (ln.last_turn + k) % n;
      Unit& u = ln.units[i];
      if (u.due > now) continue;
      ln.last_turn = i;
      ln.unit = i;
      ln.step = 0;
      ln.round_chars = 0;
      u.started = now;
      return send(ln, now, err);
    }
    return true;
  }

  void end_round(Line& ln, Clock::time_point now) {
    Unit& u = ln.units[ln.unit];
    u.due = gate_after(now);
    ln.busy = false;
    ln.answer.clear();
    ln.total = 0;
    ln.hold_until = Clock::time_point::max();
  }

  void status(const Unit& u, const char* what) {
    // One short line, one write, like the host's line for each round.
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, "%s address %d: round %lld %s\n", u.name.c_str(),
                                u.address, u.rounds, what);
    if (n > 0) {
      const ssize_t w = ::write(1, buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
      (void)w;
    }
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // One read of what the line has; the answer grows, ends at its EOI.
  bool readable(Line& ln, Clock::time_point now, std::string& err) {
    unsigned char buf[4096];
    const ssize_t r = ::read(ln.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      err = ln.spec + ": " + std::strerror(errno);
      return false;
    }
    if (r == 0) {
      err = ln.spec + ": the line was closed";
      return false;
    }
    g_count.chars += r;
    if (!ln.busy) return true;  // stray characters
    ln.round_chars += r;
    for (ssize_t i = 0; i < r; ++i) {
      const unsigned char c = buf[i];
      if (ln.answer.empty()) {
        if (c == yd1363::kSOI) ln.answer.push_back(c);
        continue;  // noise before the frame
      }
      if (ln.answer.size() >= yd1363::kMaxFrameChars) {
        ln.answer.clear();  // no EOI where there must have been one
        continue;
      }
      ln.answer.push_back(c);
      if (c == yd1363::kEOI) {
        if (!answered(ln, now, err)) return false;
        if (!ln.busy) return true;  // the rest of this read is no answer
        continue;
      }
      if (ln.answer.size() == kHeaderChars && ln.total == 0) {
        int lenid = 0;
        bool ok = true;
        for (std::size_t k = 10; k < kHeaderChars; ++k) {
          const int h = hex(ln.answer[k]);
          ok = ok && h >= 0;
          lenid = lenid * 16 + (h < 0 ? 0 : h);
        }
        if (ok) ln.total = kMinFrameChars + static_cast<std::size_t>(lenid);
      }
    }
    // A frame begun and not ended: hold until the rest can be in. (With no
    // frame begun, the hold set with the command stands.)
    if (ln.busy && !ln.answer.empty()) {
      const std::size_t have = ln.answer.size();
      std::size_t need = 1;
      if (ln.total > have)
        need = ln.total - have;
      else if (ln.total == 0 && have > 0 && have < kMinFrameChars)
        need = kMinFrameChars - have;
      hold(ln, need, 0, now);
    }
    return true;
  }

  bool answered(Line& ln, Clock::time_point now, std::string& err) {
    Unit& u = ln.units[ln.unit];
    const std::size_t len = ln.answer.size();
    u.expected[ln.step] = len;
    if (len >= 9 && !(ln.answer[7] == '0' && ln.answer[8] == '0')) ++g_count.refused;
    if (++ln.step < kCommands) return send(ln, now, err);
    ++u.rounds;
    ++g_count.rounds;
    g_count.round_chars += ln.round_chars;
    status(u, "done");
    end_round(ln, now);
    // The next turn on the line goes out with the answer that ended this one.
    return next_turn(ln, now, err);
  }

  const Options& opt_;
  int ep_ = -1;
  std::vector<Line> lines_;
  Counters start_, end_;
};

void report(const Options& o, const Counters& a, const Counters& b) {
  const long long rounds = b.rounds - a.rounds;
  const double span = std::chrono::duration<double>(b.t - a.t).count();
  const double cpu_s = (b.cpu_us - a.cpu_us) / 1e6;
  const double per_round = rounds ? cpu_s / rounds : 0;
  // A round's line time: the characters of the rounds completed in the
  // window (a round cut by either end of it counts neither its characters
  // nor itself).
  const double line_s = rounds ? (b.round_chars - a.round_chars) * 10.0 / o.baud / rounds : 0;
  const double busy = span > 0 ? (b.chars - a.chars) * 10.0 / o.baud / span / o.lines.size() : 0;
  const double ratio = per_round > 0 ? line_s / per_round : 0;
  const double wakes = rounds ? static_cast<double>(b.wakeups - a.wakeups) / rounds : 0;
  const double waits = rounds ? static_cast<double>(b.waits - a.waits) / rounds : 0;
  const int devices = static_cast<int>(o.lines.size()) * o.units;
  char buf[768];
  if (o.json) {
    std::snprintf(buf, sizeof buf,
                  "{\"devices\":%d,\"lines\":%zu,\"units_per_line\":%d,\"rounds\":%lld,"
                  "\"window_s\":%.3f,\"cpu_s\":%.6f,\"cpu_per_round_us\":%.1f,"
                  "\"line_s_per_round\":%.4f,\"line_time_per_cpu\":%.0f,"
                  "\"wakeups_per_round\":%.2f,\"waits_per_round\":%.2f,\"line_busy\":%.4f,"
                  "\"timeouts\":%lld,\"refused\":%lld}\n",
                  devices, o.lines.size(), o.units, rounds, span, cpu_s, per_round * 1e6, line_s,
                  ratio, wakes, waits, busy, b.timeouts - a.timeouts, b.refused - a.refused);
  } else {
    std::snprintf(buf, sizeof buf,
                  "line_floor: %d device(s) on %zu line(s): %lld rounds in %.1f s; CPU %.4f s; "
                  "CPU per device-round %.0f us, 1/%.0f of its line time (%.3f s); "
                  "%.2f wake-ups and %.2f waits a round; lines busy %.1f %%; %lld time-out(s), "
                  "%lld refusal(s)\n",
                  devices, o.lines.size(), rounds, span, cpu_s, per_round * 1e6, ratio, line_s,
                  wakes, waits, 100 * busy, b.timeouts - a.timeouts, b.refused - a.refused);
  }
  std::fputs(buf, stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int p = parse(argc, argv, o);
  if (p == 1) return 0;
  if (p == 2) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  Floor f(o);
  std::string err;
  if (f.open(err) != 0) {
    std::fprintf(stderr, "line_floor: %s\n", err.c_str());
    return 1;
  }
  const int r = f.run(err);
  if (r == 4) {
    std::fprintf(stderr, "line_floor: interrupted before the window ended\n");
    return 4;
  }
  if (r != 0) {
    std::fprintf(stderr, "line_floor: %s\n", err.c_str());
    return 1;
  }
  report(o, f.start(), f.end());
  return 0;
}
