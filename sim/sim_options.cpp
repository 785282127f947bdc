#include "sim/sim_options.h"

namespace norvsim {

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

bool parse_sim_options(int argc, const char* const* argv, SimOptions& opts, std::string& err) {
  SimOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string value;
    auto need = [&](const char* what) {
      if (i + 1 >= argc) {
        err = a + " needs " + what + " (see --help)";
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
      opts = o;
      return true;
    } else if (a == "--pty") {
      o.use_tcp = false;
    } else if (a == "--tcp") {
      o.use_tcp = true;
      if (!need("HOST:PORT")) return false;
      o.tcp_spec = value;
    } else if (a == "--allow-remote") {
      o.allow_remote = true;
    } else if (a == "--scenario") {
      if (!need("a name or a file")) return false;
      o.scenario = value;
    } else if (a == "--list-scenarios") {
      o.list = true;
    } else if (a == "--check") {
      o.check = true;
    } else if (a == "--address") {
      if (!need("a number")) return false;
      if (!parse_sim_number(value, 0, 255, o.address)) {
        err = "--address: expected a number from 0 to 255";
        return false;
      }
    } else if (a == "--baud") {
      if (!need("a number")) return false;
      if (!parse_sim_number(value, 1, 4000000, o.baud)) {
        err = "--baud: expected a number from 1 to 4000000";
        return false;
      }
    } else if (a == "--log") {
      if (!need("a file or -")) return false;
      o.log = value;
    } else if (a == "--json") {
      o.json = true;
    } else {
      err = "unknown option \"" + a + "\" (see --help)";
      return false;
    }
  }
  opts = o;
  return true;
}

}  // namespace norvsim
