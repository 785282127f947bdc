#pragma once
// Command line of norv-sim.
#include <string>
#include <vector>

namespace norvsim {

struct SimOptions {
  bool use_pty = false;   // --pty given (the default line when --tcp is not)
  bool use_tcp = false;
  bool allow_remote = false;
  bool list = false;
  bool check = false;
  bool json = false;
  bool help = false;
  bool version = false;
  std::string tcp_spec;   // as given
  std::string tcp_host;   // from tcp_spec, without brackets
  long tcp_port = 0;
  std::string scenario;
  std::vector<std::string> units;  // --unit ADDR[:SCENARIO], in the order given
  std::string log;
  long address = -1;  // -1: the scenario's
  long baud = 0;      // 0: answers at once; else one of the line speeds (host/line_speeds.h)
  std::string replay;         // a line trace to play back
  double replay_speed = 0;    // 0: not given (1 with --replay)
};

// Parses argv[1..argc-1]: "--name VALUE", "--name=VALUE" and flags. On
// failure returns false with a one-line reason in err (without the program
// name); every refusal is a bad command line. --help and --version set their
// flag and stop parsing. Options that exclude each other are refused here.
bool parse_sim_options(int argc, const char* const* argv, SimOptions& opts, std::string& err);

// A whole-string decimal number from lo to hi.
bool parse_sim_number(const std::string& s, long lo, long hi, long& out);

}  // namespace norvsim
