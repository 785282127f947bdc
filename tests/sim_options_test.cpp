// norv-sim's command line, parsed without running the program: every
// refusal comes back as a reason (the program prints it and exits 2), none
// ends the process from inside the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_options.h"

namespace {

bool parse(std::vector<std::string> args, norvsim::SimOptions& o, std::string& err) {
  args.insert(args.begin(), "norv-sim");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return norvsim::parse_sim_options(static_cast<int>(argv.size()), argv.data(), o, err);
}

TEST(SimOptions, TakesEveryOption) {
  norvsim::SimOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--tcp", "127.0.0.1:0", "--allow-remote", "--scenario", "two-dc", "--address",
                     "255", "--baud", "4000000", "--log", "-", "--json", "--check"},
                    o, err))
      << err;
  EXPECT_TRUE(o.use_tcp);
  EXPECT_EQ(o.tcp_spec, "127.0.0.1:0");
  EXPECT_TRUE(o.allow_remote);
  EXPECT_EQ(o.scenario, "two-dc");
  EXPECT_EQ(o.address, 255);
  EXPECT_EQ(o.baud, 4000000);
  EXPECT_EQ(o.log, "-");
  EXPECT_TRUE(o.json);
  EXPECT_TRUE(o.check);
  EXPECT_FALSE(o.help);

  norvsim::SimOptions d;
  ASSERT_TRUE(parse({"--tcp", "127.0.0.1:0", "--pty"}, d, err));
  EXPECT_FALSE(d.use_tcp);  // the last of --tcp and --pty wins
  EXPECT_EQ(d.address, -1);
  EXPECT_EQ(d.baud, 0);
  EXPECT_FALSE(parse({"--bogus-after-help", "-h"}, d, err));
  ASSERT_TRUE(parse({"-h", "--bogus-after-help"}, d, err));
  EXPECT_TRUE(d.help);
}

TEST(SimOptions, RefusalsComeBackAsReasons) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--scenario"}, "--scenario needs a name or a file (see --help)"},
      {{"--tcp"}, "--tcp needs HOST:PORT (see --help)"},
      {{"--log"}, "--log needs a file or - (see --help)"},
      {{"--address"}, "--address needs a number (see --help)"},
      {{"--address", "256"}, "--address: expected a number from 0 to 255"},
      {{"--address", "-1"}, "--address: expected a number from 0 to 255"},
      {{"--baud", "0"}, "--baud: expected a number from 1 to 4000000"},
      {{"--baud", "99999999999"}, "--baud: expected a number from 1 to 4000000"},
      {{"--json", "scenario.json"}, "unknown option \"scenario.json\" (see --help)"},
  };
  for (const Case& c : cases) {
    norvsim::SimOptions o;
    o.scenario = "untouched";
    std::string err;
    EXPECT_FALSE(parse(c.args, o, err)) << c.reason;
    EXPECT_EQ(err, c.reason);
    EXPECT_EQ(o.scenario, "untouched");  // nothing taken from a refused line
  }
}

}  // namespace
