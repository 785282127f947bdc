// Scenarios: the built-in ones and their files, what the shipped scenarios
// hold, and clear errors for bad scenario files.
#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/scenario.h"
#include "sim/unit.h"
#include "tests/support/json_text.h"
#include "tests/support/sim_client.h"

namespace {

using norvsim::Scenario;

// A file that can't be opened comes back as an empty string, not as an error, so callers must
// check for emptiness before they rely on the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The trailing slash matters: callers append a bare name plus ".json", or open the string itself
// as a directory. NORV_SOURCE_DIR has to expand to a string literal.
const std::string kScenarioDir = std::string(NORV_SOURCE_DIR) + "/sim/scenarios/";

// Answers of a unit to all eight poll commands, as the line carries them.
std::vector<std::vector<unsigned char>> all_answers(const Scenario& sc) {
  // One unit serves all the commands, so whatever state it builds up while being polled carries
  // over from one answer to the next.
  norvsim::Unit u(sc);
  std::vector<std::vector<unsigned char>> out;
  const std::pair<int, int> cmds[] = {{0x40, 0x41}, {0x40, 0x43}, {0x40, 0x44}, {0x41, 0x41},
                                      {0x41, 0x43}, {0x41, 0x44}, {0x42, 0x41}, {0x42, 0x44}};
  // 15 rounds of 8 commands give 120 answers. Repeating the set lets a change that only appears
  // after some polling, such as an event with a round number, reach the comparison. A silent unit
  // still adds an entry, an empty one, so positions in two results stay aligned.
  for (int round = 0; round < 15; ++round)
    for (auto c : cmds)
      out.push_back(norvtest::reply_to(u, norvtest::command(static_cast<unsigned char>(c.first),
                                                            static_cast<unsigned char>(c.second)))
                        .joined());
  return out;
}

// Checks the list, the files and the loader against each other. Names are compared index by index,
// so reordering the built-in list fails here as surely as adding or dropping an entry; a new
// scenario has to be entered in this array at the same position.
TEST(BuiltinScenarios, EachFileIsItsBuiltInTwin) {
  const char* expected[] = {"default", "ac-outage", "module-faults", "two-dc", "forty-modules", "faulty-line"};
  // Must stop the test on a mismatch, because the loop indexes the built-in list up to the length
  // of the expected one.
  ASSERT_EQ(norvsim::builtin_scenarios().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const norvsim::BuiltinScenario& b = norvsim::builtin_scenarios()[i];
    SCOPED_TRACE(b.name);
    EXPECT_STREQ(b.name, expected[i]);
    const std::string file = read_file(kScenarioDir + b.name + ".json");
    // Catches a missing file here, with the scenario's name in the trace, before its text is
    // compared.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(norvtest::json(file), norvtest::json(b.text));
    Scenario from_file, built_in;
    std::string err;
    // load_scenario takes either a path or a built-in name; the two calls go through both ways in
    // and must end in equal behaviour.
    ASSERT_TRUE(norvsim::load_scenario(kScenarioDir + b.name + ".json", from_file, err)) << err;
    ASSERT_TRUE(norvsim::load_scenario(b.name, built_in, err)) << err;
    EXPECT_EQ(built_in.name, b.name);
    EXPECT_FALSE(built_in.description.empty());
    // Compares what a unit sends, not just the text it was loaded from. For "faulty-line", whose
    // faults have rates below 1, this also requires two units built from the same scenario to show
    // the same faults at the same commands.
    EXPECT_EQ(all_answers(from_file), all_answers(built_in));
  }
}

// The opposite direction to the test above: that one starts from the built-in list and looks for
// files, this one starts from the folder and looks for list entries. Together they keep the two
// sets equal.
TEST(BuiltinScenarios, NoScenarioFileWithoutABuiltInTwin) {
  std::set<std::string> names;
  for (const auto& b : norvsim::builtin_scenarios()) names.insert(std::string(b.name) + ".json");
  DIR* d = opendir(kScenarioDir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    // The length test comes first so that n.size() - 5 can't wrap around for short entries such as
    // "." and "..". For "two-dc.json", 11 characters, the comparison starts at offset 6. Other
    // file types in the folder are ignored.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) {
      EXPECT_EQ(names.count(n), 1u) << n;
    }
  }
  closedir(d);
}

TEST(BuiltinScenarios, EmptyNameIsTheDefault) {
  Scenario sc;
  std::string err;
  ASSERT_TRUE(norvsim::load_scenario("", sc, err)) << err;
  EXPECT_EQ(sc.name, "default");
}

// An empty vector counts as all zero, so a caller that needs the bytes to be there must check the
// size as well, as the default-system test does.
bool all_zero(const std::vector<uint8_t>& b) {
  for (uint8_t x : b)
    if (x != 0) return false;
  return true;
}

// Other tests load "default" as their steady baseline, and some of them depend on these exact
// numbers: two AC channels, six modules and one DC unit determine the answer sizes they expect.
TEST(BuiltinScenarios, DefaultIsAHealthySystem) {
  const Scenario sc = norvtest::builtin("default");
  const norvsim::System& s = sc.system;
  EXPECT_EQ(sc.version, 0x20);
  EXPECT_EQ(sc.address, 1);
  ASSERT_EQ(s.ac.channels.size(), 2u);
  for (const norvsim::AcChannel& ch : s.ac.channels) {
    for (const norvsim::Value& v : {ch.a, ch.b, ch.c}) {
      EXPECT_GT(v.get(), 220.0f);
      EXPECT_LT(v.get(), 240.0f);
    }
    EXPECT_FLOAT_EQ(ch.f.get(), 50.0f);
    EXPECT_EQ(ch.user_alarm.size(), 8u);  // U = 8: the device keeps them
    EXPECT_TRUE(all_zero(ch.user_alarm));
    // The alarm bytes are copied into a vector only because all_zero takes one; unlike user_alarm,
    // this group has a fixed length of 4 in scenario files.
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(ch.alarm.begin(), ch.alarm.end())));
  }
  ASSERT_EQ(s.rc.modules.size(), 6u);
  for (const norvsim::Module& m : s.rc.modules) {
    EXPECT_EQ(m.user_alarm.size(), 4u);  // U = 4: the device keeps them
    EXPECT_TRUE(all_zero(m.user_alarm));
    EXPECT_EQ(m.alarm, 0);
    EXPECT_GT(m.value.get(), 0.0f);
  }
  ASSERT_EQ(s.dc.units.size(), 1u);
  EXPECT_FALSE(s.dc.count_byte);
  EXPECT_FLOAT_EQ(s.dc.units[0].voltage.get(), 53.5f);
  EXPECT_GT(s.dc.units[0].current.get(), 0.0f);
  // With no events and no faults, nothing in the scenario changes the values or disturbs the line
  // while a test runs.
  EXPECT_TRUE(sc.events.empty());
  EXPECT_TRUE(sc.faults.empty());
}

// Events are applied here by hand to a copy of the system, without a unit, so the test sees what
// each event sets regardless of when it would fire.
TEST(BuiltinScenarios, NamedScenariosHoldWhatTheirNamesSay) {
  const Scenario two = norvtest::builtin("two-dc");
  // Two units are accepted only together with the count byte; the parser refuses the pair without
  // it.
  EXPECT_TRUE(two.system.dc.count_byte);
  EXPECT_EQ(two.system.dc.units.size(), 2u);

  const Scenario forty = norvtest::builtin("forty-modules");
  ASSERT_EQ(forty.system.rc.modules.size(), 40u);
  for (const norvsim::Module& m : forty.system.rc.modules) EXPECT_EQ(m.user.size(), 4u);

  const Scenario faulty = norvtest::builtin("faulty-line");
  std::set<norvsim::FaultKind> kinds;
  for (const norvsim::Fault& f : faulty.faults) {
    kinds.insert(f.kind);
    // No single fault is set to strike every time.
    EXPECT_LT(f.rate, 1.0);
  }
  // A set counts repeated kinds once, so 6 means that each kind the parser lists is present:
  // no_answer, bad_checksum, truncated, noise, split and rtn.
  EXPECT_EQ(kinds.size(), 6u);
  EXPECT_EQ(faulty.system.rc.modules.size(), 6u);  // "repeat": 6

  // ac-outage: channel 1's outage byte is 0xE1 while it is out, then 0.
  const Scenario out = norvtest::builtin("ac-outage");
  // A working copy: the assignments change it in place, while the loaded scenario stays as it was.
  norvsim::System sys = out.system;
  ASSERT_EQ(out.events.size(), 2u);
  std::string err;
  for (const auto& a : out.events[0].set) ASSERT_TRUE(norvsim::apply_assignment(sys, a, err)) << err;
  EXPECT_EQ(sys.ac.channels[0].user_alarm[3], 0xE1);
  EXPECT_FLOAT_EQ(sys.ac.channels[0].a.get(), 0.0f);
  // The second channel must keep its voltage, which shows that the outage's assignments reach only
  // the channel they name.
  EXPECT_FLOAT_EQ(sys.ac.channels[1].a.get(), 231.0f);
  // Applied on top of the first event's result, not on a fresh system. The order is needed: the
  // byte has to be 0xE1 first for the 0 below to prove that this event clears it.
  for (const auto& a : out.events[1].set) ASSERT_TRUE(norvsim::apply_assignment(sys, a, err)) << err;
  EXPECT_EQ(sys.ac.channels[0].user_alarm[3], 0);

  // module-faults: module 2's fault byte, later module 5's communication byte.
  const Scenario mf = norvtest::builtin("module-faults");
  // Replaces the whole system, so nothing from the outage remains in the checks below.
  sys = mf.system;
  ASSERT_GE(mf.events.size(), 2u);
  // The checks below apply the events in list order, which matches the order of firing only if
  // their rounds ascend.
  EXPECT_LT(mf.events[0].round, mf.events[1].round);
  for (const auto& a : mf.events[0].set) ASSERT_TRUE(norvsim::apply_assignment(sys, a, err)) << err;
  // Modules are counted from 1 in the prose and from 0 in the code: module 2 is modules[1], and
  // module 5 below is modules[4].
  EXPECT_EQ(sys.rc.modules[1].user_alarm[0], 1);
  for (const auto& a : mf.events[1].set) ASSERT_TRUE(norvsim::apply_assignment(sys, a, err)) << err;
  EXPECT_EQ(sys.rc.modules[4].user_alarm[3], 0xE2);
}

TEST(ScenarioValues, MarkersBytesAndRepeats) {
  const Scenario sc = norvtest::scenario_from(R"({
    "ac": {"channels": [{"a": "invalid", "b": "invalid:FF", "alarm": ["0xe1", "0x5", 0, 255]}]},
    "rectifier": {"modules": [{"repeat": 3, "value": 1.5}, {"value": 2}]}})");
  const norvsim::AcChannel& ch = sc.system.ac.channels[0];
  // A plain "invalid" stands for the marker of byte 0x20; hex digits after a colon, as in
  // "invalid:FF", choose another byte.
  EXPECT_TRUE(norvsim::same(ch.a, norvsim::marker_value(0x20)));
  EXPECT_TRUE(norvsim::same(ch.b, norvsim::marker_value(0xFF)));
  EXPECT_FLOAT_EQ(ch.c.get(), 230.0f);  // default
  // Bytes may be given as hex text, in lower case or with a single digit ("0x5" is 5), or as plain
  // integers up to 255.
  EXPECT_EQ(ch.alarm[0], 0xE1);
  EXPECT_EQ(ch.alarm[1], 0x05);
  EXPECT_EQ(ch.alarm[3], 255);
  // "repeat": 3 expands in place to indexes 0 to 2, and the next entry follows at index 3, so 3 +
  // 1 = 4 modules. Indexes in event paths count these expanded modules, not the entries in the
  // file.
  ASSERT_EQ(sc.system.rc.modules.size(), 4u);
  EXPECT_FLOAT_EQ(sc.system.rc.modules[2].value.get(), 1.5f);
  EXPECT_FLOAT_EQ(sc.system.rc.modules[3].value.get(), 2.0f);
  // A group left out of the scenario is absent, not filled with defaults.
  EXPECT_FALSE(sc.system.dc.present);
}

// The message is searched for as a substring, so a row may leave out the key path or the end of a
// long text.
struct BadCase {
  const char* text;
  const char* message;  // expected in the error, after "test: "
};

// Most rows break one rule in an otherwise acceptable scenario, so the expected refusal can't be
// masked by another. Some sit just past a limit: 1e39 is a valid double but exceeds the float
// maximum of about 3.4e38, and repeats of 40 and 30 are each within 1..60 but add up to 70
// modules. Rows about events carry the group that their path names, unless its absence is the
// point.
const BadCase kBadCases[] = {
    {"{", "invalid JSON"},
    {R"({"name": "a", "name": "b"})", "invalid JSON: Duplicate key: 'name'"},
    {"// note\n{}", "invalid JSON"},
    {"[1]", "the scenario must be a JSON object, got an array"},
    {R"({"colour": 1})", "colour: unknown key"},
    {R"({"ac": {"channels": [{"volts": 1}]}})", "ac.channels[0].volts: unknown key"},
    {R"({"ac": {"channels": [{"a": "high"}]}})", "ac.channels[0].a: \"high\" is not a value"},
    {R"({"ac": {"channels": [{"a": 1e39}]}})", "ac.channels[0].a: value does not fit a 32-bit float"},
    {R"({"ac": {"channels": [{"a": true}]}})", "ac.channels[0].a: expected a number, got a boolean"},
    {R"({"ac": {"channels": [{}, {}, {}]}})", "ac.channels: 3 channels, at most 2"},
    {R"({"ac": {"channels": [{"alarm": [0, 0, 0]}]}})", "ac.channels[0].alarm: expected exactly 4 bytes, got 3"},
    {R"({"ac": {"tail": [1, 2]}})", "ac.tail: expected exactly 3 values, got 2"},
    {R"({"ac": {"switches": 0}})", "ac.switches: must be an array, got an integer"},
    {R"({"ac": {"channels": {}}})", "ac.channels: must be an array, got an object"},
    {R"({"rectifier": {"modules": [{"repeat": 61}]}})", "rectifier.modules[0].repeat: must be an integer 1..60, got 61"},
    {R"({"rectifier": {"modules": [{"repeat": 2.0}]}})",
     "rectifier.modules[0].repeat: must be an integer 1..60, got a number with a fraction or exponent"},
    {R"({"rectifier": {"modules": [{"repeat": 40}, {"repeat": 30}]}})", "rectifier.modules: more than 60 modules"},
    {R"({"rectifier": {"modules": [{"alarm": 256}]}})", "rectifier.modules[0].alarm: must be an integer 0..255, got 256"},
    {R"({"rectifier": {"modules": [{"alarm": -1}]}})", "rectifier.modules[0].alarm: must be an integer 0..255, got -1"},
    {R"({"rectifier": {"modules": [{"alarm": "0xG1"}]}})", "rectifier.modules[0].alarm: \"0xG1\" is not a byte"},
    {R"({"rectifier": {"modules": [{"user": [1, 2, 3, 4, 5, 6, 7]}]}})", "rectifier.modules[0].user: 7 values, at most 6"},
    {R"({"rectifier": {"modules": [{"user_alarm": [1, 2.5]}]}})", "rectifier.modules[0].user_alarm[1]: expected a byte"},
    {R"({"dc": {}})", "dc.units: is required (the DC distribution needs one or two units)"},
    {R"({"dc": {"units": [{}, {}]}})", "dc.units: two units need \"count_byte\": true"},
    {R"({"dc": {"count_byte": true, "units": [{}, {}, {}]}})", "dc.units: 3 units, expected 1 or 2"},
    {R"({"dc": {"count_byte": "yes", "units": [{}]}})", "dc.count_byte: must be true or false, got a text"},
    {R"({"dc": {"units": [{"alert_m": [], "alert_q": []}]}})",
     "dc.units[0].alert_q: unknown key (did you mean \"alert_m\"?)"},
    {R"({"dc": {"units": [{"volts": 48}]}})",
     "dc.units[0].volts: unknown key (known here: voltage, current, m, n, p, alarm, alert_m, alert_p)"},
    {R"({"version": "0x22"})", "version: the unit speaks 0x20 or 0x21"},
    {R"({"address": 300})", "address: must be an integer 0..255, got 300"},
    {R"({"events": [{"set": {"rectifier.group_value": 1}}], "rectifier": {}})", "events[0]: give either \"round\" or \"time_s\""},
    {R"({"events": [{"round": 0, "set": {"rectifier.group_value": 1}}], "rectifier": {}})", "events[0].round: must be an integer 1..1000000000, got 0"},
    {R"({"events": [{"time_s": -2, "set": {"rectifier.group_value": 1}}], "rectifier": {}})", "events[0].time_s: expected a number of seconds"},
    {R"({"events": [{"round": 1}]})", "events[0].set: is required (the fields this event changes)"},
    {R"({"events": [{"round": 1, "set": {}}]})", "events[0].set: empty"},
    {R"({"ac": {"channels": [{}]}, "events": [{"round": 1, "set": {"ac.channel[0].a": 1}}]})",
     "events[0].set[\"ac.channel[0].a\"]: \"channel\" is not a field here"},
    {R"({"rectifier": {"modules": [{}]}, "events": [{"round": 1, "set": {"rectifier.modules[9].alarm": 1}}]})",
     "index 9 of \"modules\" is out of range (1 in this scenario)"},
    {R"({"rectifier": {"modules": [{}]}, "events": [{"round": 1, "set": {"rectifier.modules[0].alarm": 1.5}}]})",
     "events[0].set[\"rectifier.modules[0].alarm\"]: expected a byte"},
    {R"({"rectifier": {"modules": [{}]}, "events": [{"round": 1, "set": {"rectifier.modules.alarm": 1}}]})",
     "\"modules\" needs an index"},
    {R"({"ac": {"channels": [{}]}, "events": [{"round": 1, "set": {"ac.channels[0].user_alarm": [1, 2]}}]})",
     "expected 8 bytes (events keep a group's length)"},
    {R"({"events": [{"round": 1, "set": {"dc.units[0].voltage": 40}}]})", "the scenario has no DC distribution"},
    {R"({"rectifier": {}, "events": [{"round": 1, "set": {"rectifier..value": 1}}]})", "not a field path"},
    {R"({"faults": [{"kind": "jam", "rate": 0.1}]})", "faults[0].kind: \"jam\" is not a fault"},
    {R"({"faults": [{"rate": 0.1}]})",
     "faults[0].kind: is required (one of no_answer, bad_checksum, truncated, noise, split, rtn)"},
    {R"({"faults": [{"kind": "rtn"}]})", "faults[0]: a fault needs a command"},
    {R"({"faults": [{"kind": "rtn", "rate": 1.5}]})", "faults[0].rate: expected a number from 0 to 1"},
    {R"({"faults": [{"kind": "rtn", "cid1": "0x41", "rtn": 0}]})", "faults[0].rtn: 0 is the normal answer"},
    {R"({"faults": [{"kind": "split", "cid1": 65, "pieces": 1}]})", "faults[0].pieces: must be an integer 2..64, got 1"},
    {R"({"faults": [{"kind": "split", "cid1": 65, "speed": 1}]})", "faults[0].speed: unknown key"},
    // A key holding a newline or a zero byte is shown escaped.
    {R"({"ac": {"chan\nnels": []}})", "ac.chan\\x0Anels: unknown key"},
    {R"({"ac": {"a\u0000b": []}})", "ac.a\\x00b: unknown key"},
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, IsRefusedWithTheKeyPath) {
  Scenario sc;
  // A sentinel: a parser that filled in the output before finding the error would overwrite it.
  sc.name = "untouched";
  std::string err;
  EXPECT_FALSE(norvsim::parse_scenario(GetParam().text, "test", sc, err));
  // One-line texts: every refusal names line 1 (a JSON syntax error also its column).
  EXPECT_EQ(err.rfind("test:1:", 0), 0u) << err;
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  // Keys are quoted in messages, so a newline inside a key would split the line if it were not
  // escaped; the "chan\nnels" row tests that.
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  EXPECT_EQ(sc.name, "untouched");  // the output is left alone
}

// Without a name generator the cases are numbered by their position in the table, so a row
// inserted in the middle renumbers the ones after it.
INSTANTIATE_TEST_SUITE_P(Files, BadScenario, ::testing::ValuesIn(kBadCases));

// Nesting beyond any scenario's depth is refused with one line, however deep
// (the reader would otherwise throw out of the loader).
TEST(ScenarioFiles, DeepNestingIsRefusedWithOneLine) {
  // The arrays sit inside an object, which adds a level: nested(70) is 71 deep, just beyond the
  // limit of 64, and nested(20) is 21 deep.
  const auto nested = [](int depth) {
    std::string t = "{\"description\": ";
    for (int i = 0; i < depth; ++i) t += "[";
    for (int i = 0; i < depth; ++i) t += "]";
    return t + "}";
  };
  // The first text is never closed, yet the depth must be what is reported, not the missing
  // brackets.
  for (const std::string& text : {std::string(100000, '['), nested(100), nested(70)}) {
    Scenario sc;
    std::string err;
    EXPECT_FALSE(norvsim::parse_scenario(text, "deep.json", sc, err));
    EXPECT_EQ(err, "deep.json:1: invalid JSON: nested deeper than 64 levels");
  }
  // Within the limit the reader goes on to the scenario's own checks.
  Scenario sc;
  std::string err;
  // Still refused, because "description" holds an array; the point is that the message now names
  // the key instead of the nesting.
  EXPECT_FALSE(norvsim::parse_scenario(nested(20), "deep.json", sc, err));
  EXPECT_NE(err.find("description"), std::string::npos) << err;
}

// Covers closed and unclosed nesting, and nesting below a key. Only the start of the message is
// fixed here, and the space after "test:1:" means that no column is given.
TEST(ScenarioFiles, NestingBeyondTheReadersLimitIsRefused) {
  for (const std::string& text : {std::string(100000, '['), std::string(5000, '[') + std::string(5000, ']'),
                                  "{\"ac\":" + std::string(2000, '[')}) {
    Scenario sc;
    std::string err;
    EXPECT_FALSE(norvsim::parse_scenario(text, "test", sc, err));
    EXPECT_EQ(err.rfind("test:1: invalid JSON: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
}

TEST(ScenarioFiles, LoadFromAPathAndReportItsName) {
  // A writable array, not a literal: mkstemp replaces the X characters in place, and path then
  // holds the real name.
  char path[] = "/tmp/norv_sim_scenario_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string bad = R"({"rectifier": {"modules": [{"alarm": 300}]}})";
  ASSERT_EQ(write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  close(fd);
  Scenario sc;
  std::string err;
  EXPECT_FALSE(norvsim::load_scenario(path, sc, err));
  EXPECT_EQ(err, std::string(path) + ":1: rectifier.modules[0].alarm: must be an integer 0..255, got 300");

  // The temporary stream truncates the old content and is destroyed at the end of this statement,
  // which flushes and closes the file before the load below reads it.
  std::ofstream(path) << R"({"name": "bench", "rectifier": {"modules": [{"alarm": 3}]}})";
  ASSERT_TRUE(norvsim::load_scenario(path, sc, err)) << err;
  EXPECT_EQ(sc.name, "bench");
  EXPECT_EQ(sc.system.rc.modules.at(0).alarm, 3);
  std::remove(path);

  // The same path, now deleted: what can't be found as a file is reported as an unknown scenario
  // name, with the path quoted.
  EXPECT_FALSE(norvsim::load_scenario(path, sc, err));
  EXPECT_NE(err.find("no built-in scenario of that name"), std::string::npos) << err;
  EXPECT_NE(err.find(path), std::string::npos) << err;
}

// A refusal names the line of the value it concerns, as the site file's do;
// a field path of an event is placed at its value.
TEST(ScenarioFiles, RefusalsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\n  \"name\": \"x\",\n  \"rectifier\": {\n    \"modules\": [\n      {\"alarm\": 300}\n    ]\n  }\n}",
       "t.json:5: rectifier.modules[0].alarm: must be an integer 0..255, got 300"},
      {"{\n  \"rectifier\": {\"modules\": [{}]},\n  \"events\": [{\"round\": 1, \"set\": {\n    \"rectifier.modules[3].alarm\": 1}}]\n}",
       "t.json:4: events[0].set[\"rectifier.modules[3].alarm\"]: index 3 of \"modules\" is out of range (1 in this scenario)"},
      {"{\n  \"name\": \"x\",\n  \"name\": \"y\"\n}", "t.json:3:3: invalid JSON: Duplicate key: 'name'"},
      {"{\n\n  \"rectifeir\": {}\n}", "t.json:3: rectifeir: unknown key (did you mean \"rectifier\"?)"},
  };
  for (const Case& c : cases) {
    Scenario sc;
    std::string err;
    EXPECT_FALSE(norvsim::parse_scenario(c.text, "t.json", sc, err));
    EXPECT_EQ(err, c.error);
  }
}

// A FIFO named as the scenario is refused at once, not waited on for a
// writer that never comes.
TEST(ScenarioFiles, AFifoIsRefusedWithoutWaiting) {
  // A fresh directory guarantees that the FIFO's name is free, since mkfifo fails on an existing
  // path.
  char dir[] = "/tmp/norv_sim_fifo_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/s.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Scenario sc;
  std::string err;
  // Opening a FIFO for reading normally blocks until a writer appears, so if the loader lost its
  // file type check this call would hang rather than fail.
  EXPECT_FALSE(norvsim::load_scenario(fifo, sc, err));
  EXPECT_EQ(err, "cannot read " + fifo + ": not a regular file");
  // A directory is refused as well, but with its own wording.
  EXPECT_FALSE(norvsim::load_scenario(dir, sc, err));
  EXPECT_EQ(err, "cannot read " + std::string(dir) + ": it is a folder, not a file");
  // The FIFO has to go first, as rmdir removes only empty directories.
  std::remove(fifo.c_str());
  rmdir(dir);
}

}  // namespace
