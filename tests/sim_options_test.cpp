// norv-sim's command line, parsed without running the program: every
// refusal comes back as a reason (the program prints it and exits 2), none
// ends the process from inside the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_options.h"

namespace {

// Hands the parser an argc and argv pair as main would, with the program name put in front as
// argv[0]. args is a copy, so the insert leaves the caller's list alone, and it must not change
// once the c_str pointers are collected, since they point into it. No null pointer ends the list:
// the count alone marks its end.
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
                     "255", "--baud", "230400", "--log", "-", "--json", "--check"},
                    o, err))
      << err;
  EXPECT_TRUE(o.use_tcp);
  EXPECT_EQ(o.tcp_spec, "127.0.0.1:0");
  EXPECT_TRUE(o.allow_remote);
  EXPECT_EQ(o.scenario, "two-dc");
  // 255 is the highest address accepted, and 230400 the highest speed that the refusal text lists.
  EXPECT_EQ(o.address, 255);
  EXPECT_EQ(o.baud, 230400);
  EXPECT_EQ(o.log, "-");
  EXPECT_TRUE(o.json);
  EXPECT_TRUE(o.check);
  EXPECT_FALSE(o.help);

  // The parser also splits the HOST:PORT text. Port 0 is a valid value here, not a missing one.
  EXPECT_EQ(o.tcp_host, "127.0.0.1");
  EXPECT_EQ(o.tcp_port, 0);

  // A value may follow an equals sign as well as stand in an argument of its own.
  norvsim::SimOptions r;
  ASSERT_TRUE(parse({"--replay=t.trc", "--replay-speed", "2.5", "--baud=9600"}, r, err)) << err;
  EXPECT_EQ(r.replay, "t.trc");
  EXPECT_DOUBLE_EQ(r.replay_speed, 2.5);
  EXPECT_EQ(r.baud, 9600);

  norvsim::SimOptions d;
  ASSERT_TRUE(parse({"--pty"}, d, err));
  EXPECT_TRUE(d.use_pty);
  EXPECT_FALSE(d.use_tcp);
  // The defaults lie outside what the options accept (0 to 255, and above 0), so an option that
  // was not given can be told from any given value.
  EXPECT_EQ(d.address, -1);
  EXPECT_EQ(d.baud, 0);
  // Order decides: an unknown option before -h is refused, while -h ends the reading before the
  // unknown option behind it is looked at.
  EXPECT_FALSE(parse({"--bogus-after-help", "-h"}, d, err));
  ASSERT_TRUE(parse({"-h", "--bogus-after-help"}, d, err));
  EXPECT_TRUE(d.help);
}

TEST(SimOptions, RefusalsComeBackAsReasons) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // Reasons are compared whole, so a change of wording in the parser must be made here too.
  // 99999999999 does not fit a 32-bit int, yet is refused just as 4000000 is.
  const Case cases[] = {
      {{"--scenario"}, "--scenario needs a value"},
      {{"--scenario="}, "--scenario needs a name or a file"},
      {{"--tcp"}, "--tcp needs a value"},
      {{"--log"}, "--log needs a value"},
      {{"--address"}, "--address needs a value"},
      {{"--address", "256"}, "--address \"256\": expected a number from 0 to 255"},
      {{"--address", "-1"}, "--address \"-1\": expected a number from 0 to 255"},
      {{"--baud", "0"}, "--baud \"0\": expected a positive number"},
      {{"--baud", "99999999999"}, "--baud \"99999999999\": unsupported speed (use 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400)"},
      {{"--baud", "4000000"}, "--baud \"4000000\": unsupported speed (use 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400)"},
      {{"--json", "scenario.json"}, "unexpected argument \"scenario.json\" (see --help)"},
      {{"--bogus"}, "unknown option \"--bogus\" (see --help)"},
      {{"--tcp", "127.0.0.1:0", "--pty"}, "--pty and --tcp exclude each other (one line at a time)"},
      {{"--allow-remote"}, "--allow-remote works only with --tcp"},
      {{"--list-scenarios", "--check"}, "--list-scenarios lists the built-in scenarios; it takes no --scenario, --unit or --check"},
      {{"--tcp", "localhost"}, "--tcp \"localhost\": expected HOST:PORT"},
      {{"--tcp", ":80"}, "--tcp \":80\": expected HOST:PORT with PORT 0 to 65535"},
      {{"--tcp", "127.0.0.1:65536"}, "--tcp \"127.0.0.1:65536\": expected HOST:PORT with PORT 0 to 65535"},
      {{"--unit", "1:default", "--scenario", "two-dc"}, "--unit gives each unit its address and scenario; it takes no --scenario or --address"},
      {{"--replay-speed", "2"}, "--replay-speed works only with --replay"},
      {{"--replay", "t.trc", "--replay-speed", "0"}, "--replay-speed \"0\": expected a number above 0 and at most 1000"},
      {{"--replay", "t.trc", "--scenario", "default"}, "--replay plays the recorded unit: it takes no --scenario, --unit, --check or --address"},
  };

  for (const Case& c : cases) {
    norvsim::SimOptions o;
    // A marker to show that options are handed over only on success. The last case names the
    // scenario "default" and is refused for its combination with --replay; a parser writing
    // directly into o would leave "default" here.
    o.scenario = "untouched";
    std::string err;
    EXPECT_FALSE(parse(c.args, o, err)) << c.reason;
    EXPECT_EQ(err, c.reason);
    EXPECT_EQ(o.scenario, "untouched");  // nothing taken from a refused line
  }
}

}  // namespace
