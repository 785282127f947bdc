// Command line of smd-host: what each option sets, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/config/options.h"

using site::ControlRequest;
using site::HostOptions;

namespace {

// Puts a program name in argv[0], as main would receive it. The pointers borrow from args, which
// outlives the call. No null pointer ends the array, so the parser has to go by the count. The
// options object is passed through as it is, not cleared here.
bool parse(const std::vector<std::string>& args, HostOptions& o, std::string& err) {
  std::vector<const char*> argv{"smd-host"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return site::parse_host_options(static_cast<int>(argv.size()), argv.data(), o, err);
}

TEST(HostOptions, DefaultsRunTheSimulatedUnitUntilInterrupted) {
  HostOptions o;
  std::string err;
  // With no arguments argc is 1, just the program name, and that is a valid command line.
  ASSERT_TRUE(parse({}, o, err)) << err;
  EXPECT_EQ(o.port, "sim");
  EXPECT_EQ(o.id, 1u);
  EXPECT_EQ(o.rounds, 0);
  EXPECT_EQ(o.baud, 0);
  EXPECT_TRUE(o.plugin.empty());
  EXPECT_TRUE(o.type.empty());
  EXPECT_TRUE(o.queries.empty());
  EXPECT_TRUE(o.controls.empty());
  EXPECT_FALSE(o.help);
  EXPECT_EQ(o.cache_max_age, 3600);
  EXPECT_EQ(o.history_keep_days, 0);
  EXPECT_EQ(o.events_max_bytes, 0);
  EXPECT_EQ(o.address, -1);        // the configuration's address
  EXPECT_EQ(o.timeout, 0);         // never give up
  EXPECT_EQ(o.max_age, 15);
  EXPECT_EQ(o.retry_interval, 1);
}

TEST(HostOptions, StorageLimitsTakeZeroOrMore) {
  HostOptions o;
  std::string err;
  // Zero is a legal value for --cache-max-age, unlike for --rounds, --timeout and --max-age, which
  // refuse it in the table of bad command lines.
  ASSERT_TRUE(parse({"--cache-max-age", "0", "--history-keep-days", "30", "--events-max-bytes",
                     "1048576"},
                    o, err))
      << err;
  EXPECT_EQ(o.cache_max_age, 0);
  EXPECT_EQ(o.history_keep_days, 30);
  EXPECT_EQ(o.events_max_bytes, 1048576);
}

TEST(HostOptions, EveryOptionSetsItsField) {
  HostOptions o;
  std::string err;
  // Several values sit on a bound: 4294967295 is the largest unsigned 32-bit id, 255 the highest
  // address and 0 the lowest retry interval. --baud is accepted because --port names a serial
  // device. --query appears in both spellings, with the value as the next argument and after an
  // equals sign.
  ASSERT_TRUE(parse({"--plugin", "/x/p.so", "--type", "norv_538", "--config", "c.json", "--id",
                     "4294967295", "--port", "/dev/ttyUSB0", "--baud", "19200", "--rounds", "3",
                     "--query", "out_v", "--query=ac", "--events", "e.jsonl", "--history", "h.db",
                     "--cache", "c.bin", "--log", "d.log", "--json", "--address", "255",
                     "--timeout", "30", "--max-age", "60", "--retry-interval", "0"},
                    o, err))
      << err;
  EXPECT_EQ(o.plugin, "/x/p.so");
  EXPECT_EQ(o.type, "norv_538");
  EXPECT_EQ(o.config, "c.json");
  EXPECT_EQ(o.id, 4294967295u);
  EXPECT_EQ(o.port, "/dev/ttyUSB0");
  EXPECT_EQ(o.baud, 19200);
  EXPECT_EQ(o.rounds, 3);
  // A repeated --query adds to the list in command line order; it does not replace the earlier
  // one.
  EXPECT_EQ(o.queries, (std::vector<std::string>{"out_v", "ac"}));
  EXPECT_EQ(o.events, "e.jsonl");
  EXPECT_EQ(o.history, "h.db");
  EXPECT_EQ(o.cache, "c.bin");
  EXPECT_EQ(o.log, "d.log");
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.address, 255);
  EXPECT_EQ(o.timeout, 30);
  EXPECT_EQ(o.max_age, 60);
  EXPECT_EQ(o.retry_interval, 0);
}

TEST(HostOptions, ControlsKeepTheirOrderAndBytes) {
  HostOptions o;
  std::string err;
  // Both control options feed one list, so a hex control and text controls keep their relative
  // order. In the hex form blanks may stand between pairs: "01 02 03 04 05 06 07" gives seven
  // bytes. The equals sign form carries a negative code, and "0:" shows that the text after the
  // colon may be empty.
  ASSERT_TRUE(parse({"--control-hex", "300:01 02 03 04 05 06 07", "--control",
                     "310:{\"signal_id\":\"006201\",\"SetValue\":\"53.5\"}", "--control",
                     "320:419500201002", "--control", "0:", "--control-hex=-5:"},
                    o, err))
      << err;
  ASSERT_EQ(o.controls.size(), 5u);
  EXPECT_EQ(o.controls[0].code, 300);
  // Building the expected string from a plain literal works because none of the seven bytes is
  // zero; a zero byte would end it early and would need an explicit length.
  EXPECT_EQ(o.controls[0].input, std::string("\x01\x02\x03\x04\x05\x06\x07"));
  EXPECT_TRUE(o.controls[0].hex);
  EXPECT_EQ(o.controls[1].code, 310);
  // Only the first colon separates: the JSON keeps its own.
  EXPECT_EQ(o.controls[1].input, "{\"signal_id\":\"006201\",\"SetValue\":\"53.5\"}");
  EXPECT_EQ(o.controls[2].input, "419500201002");
  EXPECT_EQ(o.controls[3].code, 0);
  EXPECT_EQ(o.controls[3].input, "");
  EXPECT_EQ(o.controls[4].code, -5);
  EXPECT_EQ(o.controls[4].input, "");
}

TEST(HostOptions, TraceOptionsSetTheirFields) {
  HostOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--trace", "line.trc", "--trace-max-bytes=4096"}, o, err)) << err;
  EXPECT_EQ(o.trace, "line.trc");
  EXPECT_EQ(o.trace_max_bytes, 4096);
  // The same object is parsed into again while it still holds 4096 from the first call. The limit
  // must return to 0, so a call may not leave earlier values in place.
  ASSERT_TRUE(parse({"--trace", "line.trc"}, o, err)) << err;
  EXPECT_EQ(o.trace_max_bytes, 0);  // no limit
}

TEST(HostOptions, HttpTakesAnAddressLiteralAndAPort) {
  struct Case {
    const char* arg;
    bool ok;
    const char* listen;
    int port;
  };
  const Case cases[] = {
      {"8538", true, "127.0.0.1", 8538},
      {"0", true, "127.0.0.1", 0},
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"[::1]:8538", true, "::1", 8538},
      {"65536", false, "", -1},
      {"1.2.3:80", false, "", -1},       // not an address
      {"localhost:80", false, "", -1},   // a name would need a lookup
      {"::1:8538", false, "", -1},       // IPv6 needs brackets
      {"[::1]8538", false, "", -1},
      {"127.0.0.1:", false, "", -1},
      {"-1", false, "", -1},
      {"", false, "", -1},
  };
  for (const Case& c : cases) {
    HostOptions o;
    std::string err;
    EXPECT_EQ(parse({"--http", c.arg}, o, err), c.ok) << c.arg << ": " << err;
    if (c.ok) {
      EXPECT_EQ(o.http_listen, c.listen) << c.arg;
      EXPECT_EQ(o.http_port, c.port) << c.arg;
    } else {
      // A refusal has to name the option, so that the reason can be understood without the command
      // line beside it.
      EXPECT_NE(err.find("--http"), std::string::npos) << c.arg << ": " << err;
    }
  }
  HostOptions none;
  std::string err;
  ASSERT_TRUE(parse({}, none, err));
  // Port 0 is a valid request, so -1 is what tells "no --http given" apart from it.
  EXPECT_EQ(none.http_port, -1);
}

TEST(HostOptions, HelpStopsParsing) {
  HostOptions o;
  std::string err;
  // The unknown option would be refused if it were reached; success shows that parsing ended at
  // --help.
  ASSERT_TRUE(parse({"--help", "--no-such-option"}, o, err));
  EXPECT_TRUE(o.help);
  ASSERT_TRUE(parse({"-h"}, o, err));
  EXPECT_TRUE(o.help);
  // A fresh object is needed here: o already has help set, and the check below expects it to be
  // false.
  HostOptions v;
  ASSERT_TRUE(parse({"--version", "--no-such-option"}, v, err));
  EXPECT_TRUE(v.version);
  EXPECT_FALSE(v.help);
}

TEST(HostOptions, EverySerialSpeedIsAccepted) {
  for (int baud : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400}) {
    HostOptions o;
    std::string err;
    // A serial port is given along with the speed because --baud is refused without one.
    EXPECT_TRUE(parse({"--port", "/dev/ttyS0", "--baud", std::to_string(baud)}, o, err)) << baud << ": " << err;
    EXPECT_EQ(o.baud, baud);
  }
}

struct BadCase {
  std::vector<std::string> args;
  // Compared by substring, so a row can pin just the telling words and leave the rest of the
  // wording free.
  std::string message;  // part of the reason
};

TEST(HostOptions, BadCommandLinesAreRefusedWithAReason) {
  // Many rows sit just past an accepted value: id 4294967296, address 256, trace limit 4095. A
  // value such as "-1" after --id is taken as its value, not as another option. "99999999999:a"
  // has a code too large for an int. "300:0102030" has seven hex digits, so one is left without a
  // partner, and "300:0 1" has a blank inside a pair. The speeds 1234 and 460800 check the
  // beginning and the end of the list of speeds in the message.
  const std::vector<BadCase> cases = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--rounds"}, "--rounds needs a value"},
      {{"--rounds", "0"}, "--rounds \"0\""},
      {{"--rounds", "-2"}, "--rounds \"-2\""},
      {{"--rounds", "3x"}, "--rounds \"3x\""},
      {{"--rounds", " 3"}, "--rounds \" 3\""},
      {{"--id", "-1"}, "--id \"-1\""},
      {{"--id", "4294967296"}, "--id \"4294967296\""},
      {{"--id", ""}, "--id \"\""},
      {{"--baud", "0", "--port", "/dev/ttyS0"}, "--baud \"0\""},
      {{"--baud", "1234", "--port", "/dev/ttyS0"}, "--baud \"1234\": unsupported speed (use 1200, 2400,"},
      {{"--baud", "460800", "--port", "/dev/ttyS0"}, "115200 or 230400)"},
      {{"--version=1"}, "--version takes no value"},
      {{"--baud", "9600"}, "--baud works only with a serial device"},
      {{"--baud", "9600", "--port", "tcp:127.0.0.1:1"}, "--baud works only with a serial device"},
      {{"--port", "tcp:127.0.0.1:1", "--scenario", "default"}, "--scenario works only with --port sim"},
      {{"--control", "300"}, "expected CODE:TEXT"},
      {{"--control", "x:abc"}, "the control code must be an integer"},
      {{"--control", ":abc"}, "the control code must be an integer"},
      {{"--control", "99999999999:a"}, "the control code must be an integer"},
      {{"--control-hex", "300:0102030"}, "HEX must be pairs of hex digits"},
      {{"--control-hex", "300:0g"}, "HEX must be pairs of hex digits"},
      {{"--control-hex", "300:0 1"}, "HEX must be pairs of hex digits"},
      {{"--verbose", "--log", "x.log"}, "exclude each other"},
      {{"--json", "--plain"}, "exclude each other"},
      {{"--site", ""}, "--site needs a file"},
      {{"--sim-log", "s.jsonl"}, "--sim-log works only with --site"},
      {{"--json=yes"}, "--json takes no value"},
      {{"--port="}, "--port needs"},
      {{"--events", ""}, "--events needs a file"},
      {{"--cache-max-age", "-1"}, "--cache-max-age \"-1\": expected a number, 0 or more"},
      {{"--history-keep-days", "1.5"}, "--history-keep-days \"1.5\""},
      {{"--events-max-bytes", "10k"}, "--events-max-bytes \"10k\""},
      {{"--events-max-bytes"}, "--events-max-bytes needs a value"},
      {{"--address", "256"}, "--address \"256\": expected a number from 0 to 255"},
      {{"--address", "-1"}, "--address \"-1\""},
      {{"--address", "0x10"}, "--address \"0x10\""},
      {{"--timeout", "0"}, "--timeout \"0\": expected a positive number of seconds"},
      {{"--timeout", "1.5"}, "--timeout \"1.5\""},
      {{"--max-age", "0"}, "--max-age \"0\""},
      {{"--max-age", "99999999999"}, "--max-age \"99999999999\""},
      {{"--retry-interval", "-1"}, "--retry-interval \"-1\""},
      {{"--retry-interval", "86401"}, "--retry-interval \"86401\""},
      {{"--trace", ""}, "--trace needs a file"},
      {{"--trace-max-bytes", "8192"}, "--trace-max-bytes works only with --trace"},
      {{"--trace", "t.trc", "--trace-max-bytes", "4095"}, "at least 4096"},
      {{"--trace", "t.trc", "--trace-max-bytes", "0"}, "--trace-max-bytes \"0\""},
      {{"--trace", "t.trc", "--trace-max-bytes", "4k"}, "--trace-max-bytes \"4k\""},
  };
  for (const auto& c : cases) {
    // Options and reason are new for each row, so a message left by an earlier row cannot satisfy
    // the search below.
    HostOptions o;
    std::string err;
    std::string joined;
    // Used just to show the failing command line in the test output; parse gets the separate
    // arguments, so an empty one or one with blanks stays intact.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_FALSE(parse(c.args, o, err)) << joined;
    EXPECT_NE(err.find(c.message), std::string::npos) << joined << "-> " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;
  }
}

TEST(HostOptions, HelpNamesEveryOption) {
  const std::string help = site::host_help_text();
  // These are substrings of the help text. "--control CODE:TEXT" and "--trace FILE" include their
  // argument because the bare names would also be found inside "--control-hex" and
  // "--trace-max-bytes". The list also covers text that is not an option, such as the exit
  // statuses and SIGHUP.
  for (const char* opt :
       {"--plugin", "--type", "--config", "--id", "--port", "--baud", "--scenario", "--rounds",
        "--query", "--control CODE:TEXT", "--control-hex", "--events", "--history", "--cache",
        "--log", "--verbose", "--json", "--plain", "--help", "tcp:HOST:PORT", "Exit status",
        "--cache-max-age", "--history-keep-days", "--events-max-bytes", "SIGHUP",

        "--address", "--timeout SECONDS", "--max-age SECONDS", "--retry-interval SECONDS",
        "3  gave up", "4  stopped by Ctrl-C/SIGTERM before --rounds N",

        "--trace FILE", "--trace-max-bytes N"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

TEST(HostOptionNumbers, WholeStringDecimalsOnly) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  // 2147483647 is the largest 32-bit int, and one more is refused, not wrapped or clamped. A plus
  // sign, a fraction, a hex prefix, a trailing blank and an empty string are refused too, while a
  // minus sign is allowed.
  const std::vector<Case> cases = {{"0", true, 0},          {"-7", true, -7},
                                   {"2147483647", true, 2147483647},
                                   {"2147483648", false, 0}, {"+1", false, 0},
                                   {"1.5", false, 0},        {"", false, 0},
                                   {"0x10", false, 0},       {"12 ", false, 0}};
  for (const auto& c : cases) {
    // Starts at a value that no row expects, so the row for "0" passes only if the parser really
    // wrote its result. After a refusal the content of v is not checked.
    int v = 12345;
    EXPECT_EQ(site::parse_i32(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
