// What every program's command line has in common (common/arg_scanner.h):
// --help, -h and --version stop the scan, take no value, and an argument no
// option takes is refused with one wording. smd-host, norv-sim and
// norv-record alike.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/sim_options.h"
#include "site/config/options.h"
#include "site/console/record_tool.h"

namespace {

// A program's parser, with what it made of the help and version flags.
struct Parsed {
  bool ok = false;
  bool help = false;
  bool version = false;
  std::string err;
};
using Parser = std::function<Parsed(const std::vector<std::string>&)>;

template <typename Options, typename Parse>
Parser parser(Parse parse) {
  return [parse](const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"program"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    Options o;
    Parsed p;
    p.ok = parse(static_cast<int>(argv.size()), argv.data(), o, p.err);
    p.help = o.help;
    p.version = o.version;
    return p;
  };
}

struct Program {
  const char* name;
  Parser parse;
  bool takes_plain_arguments;  // norv-record: an image file
};

std::vector<Program> programs() {
  return {
      {"smd-host", parser<site::HostOptions>(site::parse_host_options), false},
      {"norv-sim", parser<norvsim::SimOptions>(norvsim::parse_sim_options), false},
      {"norv-record", parser<site::RecordToolOptions>(site::parse_record_options), true},
  };
}

TEST(ProgramOptions, HelpAndVersionStopTheScan) {
  for (const Program& p : programs()) {
    for (const char* help : {"--help", "-h"}) {
      const Parsed r = p.parse({help, "--no-such-option", "--version"});
      EXPECT_TRUE(r.ok) << p.name << " " << help << ": " << r.err;
      EXPECT_TRUE(r.help) << p.name;
      EXPECT_FALSE(r.version) << p.name << ": nothing after " << help << " is looked at";
    }
    const Parsed v = p.parse({"--version", "--no-such-option"});
    EXPECT_TRUE(v.ok) << p.name << ": " << v.err;
    EXPECT_TRUE(v.version) << p.name;
    EXPECT_FALSE(v.help) << p.name;
    // What comes before them is read as usual.
    const Parsed before = p.parse({"--no-such-option", "--help"});
    EXPECT_FALSE(before.ok) << p.name;
    EXPECT_EQ(before.err, "unknown option \"--no-such-option\" (see --help)") << p.name;
  }
}

TEST(ProgramOptions, RefusalsInOneWording) {
  for (const Program& p : programs()) {
    struct Case {
      std::vector<std::string> args;
      std::string err;
    };
    std::vector<Case> cases = {
        {{"--help=yes"}, "--help takes no value"},
        {{"--version=2"}, "--version takes no value"},
        {{"--bogus"}, "unknown option \"--bogus\" (see --help)"},
        {{"--bogus=1"}, "unknown option \"--bogus\" (see --help)"},
        {{"-x"}, "unknown option \"-x\" (see --help)"},
    };
    if (!p.takes_plain_arguments) cases.push_back({{"stray"}, "unexpected argument \"stray\" (see --help)"});
    for (const Case& c : cases) {
      const Parsed r = p.parse(c.args);
      EXPECT_FALSE(r.ok) << p.name << " " << c.args[0];
      EXPECT_EQ(r.err, c.err) << p.name << " " << c.args[0];
    }
  }
}

}  // namespace
