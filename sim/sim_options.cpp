/*
 * Reads the simulator's command line into a SimOptions in two stages. A loop first takes one
 * option at a time and checks each value alone; then, with all options known, combinations that
 * contradict each other are refused and the TCP text is split into host and port. The first
 * problem ends the parse with false and a message in err.
 */
#include "sim/sim_options.h"

#include <cerrno>
#include <cstdlib>

#include "common/arg_scanner.h"
#include "host/line_speeds.h"

namespace norvsim {

// Accepts decimal digits only, so "+5", "-1" and " 5" are refused, as is text longer than ten
// characters, leading zeros included. Both bounds are inclusive, and out keeps its old value on
// failure.
bool parse_sim_number(const std::string& s, long lo, long hi, long& out) {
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

namespace {

bool fail(std::string& err, const std::string& why) {
  err = why;
  return false;
}

}  // namespace

bool parse_sim_options(int argc, const char* const* argv, SimOptions& opts, std::string& err) {
  // Options collect in a local copy, so the caller's opts stays unchanged when parsing fails
  // partway.
  SimOptions o;
  norv::ArgScanner args(argc, argv);
  std::string address_text, baud_text;
  while (args.next()) {
    const std::string& a = args.arg();
    const auto flag = [&](bool& target) { return args.flag(target, err); };
    const auto need = [&](std::string& target) { return args.value(target, err); };
    bool ok = true;
    // Help or version ends the parse at once: later arguments are not read and the combination
    // checks are skipped.
    if (args.help_or_version(o.help, o.version, ok, err)) {
      if (ok) opts = o;
      return ok;
    }
    if (a == "--pty") {
      ok = flag(o.use_pty);
    } else if (a == "--tcp") {
      ok = need(o.tcp_spec);
      o.use_tcp = true;
    } else if (a == "--allow-remote") {
      ok = flag(o.allow_remote);
    } else if (a == "--scenario") {
      ok = need(o.scenario);
      // An empty name must be refused here because the checks after the loop read an empty
      // scenario as "not given".
      if (ok && o.scenario.empty()) return fail(err, "--scenario needs a name or a file");
    } else if (a == "--list-scenarios") {
      ok = flag(o.list);
    } else if (a == "--check") {
      ok = flag(o.check);
    } else if (a == "--address") {
      ok = need(address_text);
      if (ok && !parse_sim_number(address_text, 0, 255, o.address))
        return fail(err, "--address \"" + address_text + "\": expected a number from 0 to 255");
    } else if (a == "--unit") {
      std::string u;
      ok = need(u);
      if (ok) o.units.push_back(u);
    } else if (a == "--baud") {
      ok = need(baud_text);
      int baud = 0;
      if (ok && !parse_line_speed_option(a, baud_text, baud, err)) return false;
      o.baud = baud;
    } else if (a == "--log") {
      ok = need(o.log);
      if (ok && o.log.empty()) return fail(err, "--log needs a file or -");
    } else if (a == "--json") {
      ok = flag(o.json);
    } else if (a == "--replay") {
      ok = need(o.replay);
      if (ok && o.replay.empty()) return fail(err, "--replay needs a trace file");
    } else if (a == "--replay-speed") {
      std::string v;
      ok = need(v);
      if (ok) {
        char* end = nullptr;
        errno = 0;
        o.replay_speed = std::strtod(v.c_str(), &end);
        // The end pointer must reach the terminator, so "2x" fails while "1e3" passes as 1000.
        // Writing the lower bound as !(x > 0) also refuses "nan", which compares false with
        // everything; "inf" fails the upper bound.
        if (v.empty() || errno != 0 || *end != '\0' || !(o.replay_speed > 0) || o.replay_speed > 1000)
          return fail(err, "--replay-speed \"" + v + "\": expected a number above 0 and at most 1000");
      }
    } else {
      return args.refuse(err);
    }
    if (!ok) return false;
  }
  // Options that cannot hold together.
  if (o.use_pty && o.use_tcp) return fail(err, "--pty and --tcp exclude each other (one line at a time)");
  if (o.allow_remote && !o.use_tcp) return fail(err, "--allow-remote works only with --tcp");
  if (o.list && (o.check || !o.scenario.empty() || !o.units.empty()))
    return fail(err, "--list-scenarios lists the built-in scenarios; it takes no --scenario, --unit or --check");
  if (!o.units.empty() && (!o.scenario.empty() || o.address >= 0))
    return fail(err, "--unit gives each unit its address and scenario; it takes no --scenario or --address");
  // A speed above 0 can stand for "option given" because the loop accepts no other speed.
  if (o.replay.empty() && o.replay_speed > 0) return fail(err, "--replay-speed works only with --replay");
  if (!o.replay.empty() && (!o.scenario.empty() || !o.units.empty() || o.check || o.address >= 0))
    return fail(err, "--replay plays the recorded unit: it takes no --scenario, --unit, --check or --address");
  if (o.use_tcp) {
    // Splitting at the last colon lets an IPv6 host keep its own: "[::1]:5000" gives "[::1]" and
    // "5000", and the host then loses its brackets to become "::1".
    const auto colon = o.tcp_spec.rfind(':');
    if (colon == std::string::npos) return fail(err, "--tcp \"" + o.tcp_spec + "\": expected HOST:PORT");
    o.tcp_host = o.tcp_spec.substr(0, colon);
    const std::string port_text = o.tcp_spec.substr(colon + 1);
    // The size test comes first because front() and back() are undefined on an empty string, which
    // is what ":5000" leaves as host.
    if (o.tcp_host.size() >= 2 && o.tcp_host.front() == '[' && o.tcp_host.back() == ']')
      o.tcp_host = o.tcp_host.substr(1, o.tcp_host.size() - 2);
    if (o.tcp_host.empty() || !parse_sim_number(port_text, 0, 65535, o.tcp_port))
      return fail(err, "--tcp \"" + o.tcp_spec + "\": expected HOST:PORT with PORT 0 to 65535");
  }
  opts = o;
  return true;
}

}  // namespace norvsim
