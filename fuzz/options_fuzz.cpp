// The programs' command lines: arbitrary argument lists through the option
// parsers of smd-host, norv-record and norv-sim. Each either takes the line
// or refuses it with a one-line reason; none may exit, throw or take a line
// and leave the reason set.
//
// Input: [program] [arguments, separated by zero bytes]; program % 3:
// smd-host, norv-record, norv-sim.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sim/sim_options.h"
#include "site/config/options.h"
#include "site/console/record_tool.h"

namespace {

// A refusal quotes the argument it refuses as given, so it spans lines only
// when an argument does.
bool any_newline = false;

void check(bool ok, const std::string& err) {
  if (ok ? !err.empty() : (err.empty() || (!any_newline && err.find('\n') != std::string::npos))) {
    std::fprintf(stderr, "%s with reason [%s]\n", ok ? "taken" : "refused", err.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  std::vector<std::string> args = norvfuzz::split_at_zero(data + 1, size - 1);
  args.insert(args.begin(), "prog");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  any_newline = false;
  for (const std::string& a : args) any_newline = any_newline || a.find('\n') != std::string::npos;
  std::string err;
  switch (data[0] % 3) {
    case 0: {
      site::HostOptions o;
      check(site::parse_host_options(argc, argv.data(), o, err), err);
      break;
    }
    case 1: {
      site::RecordToolOptions o;
      check(site::parse_record_options(argc, argv.data(), o, err), err);
      break;
    }
    default: {
      norvsim::SimOptions o;
      check(norvsim::parse_sim_options(argc, argv.data(), o, err), err);
      break;
    }
  }
  return 0;
}
