#pragma once
// Command line of norv-sim.
#include <string>

namespace norvsim {

struct SimOptions {
  bool use_tcp = false;
  bool allow_remote = false;
  bool list = false;
  bool check = false;
  bool json = false;
  bool help = false;
  std::string tcp_spec;
  std::string scenario;
  std::string log;
  long address = -1;  // -1: the scenario's
  long baud = 0;      // 0: answers at once
};

// Parses argv[1..argc-1]. On failure returns false with a one-line reason in
// err (without the program name). --help sets opts.help and stops parsing.
bool parse_sim_options(int argc, const char* const* argv, SimOptions& opts, std::string& err);

// A whole-string decimal number from lo to hi.
bool parse_sim_number(const std::string& s, long lo, long hi, long& out);

}  // namespace norvsim
