// Analog threshold alarm rules of pmbuspower_538: input power interruption
// (alarm mode 1), AC voltage and frequency rules and DC voltage rules (mode 2).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/support/device_rig.h"

namespace {

using norvtest::DeviceRig;
using norvtest::SinkCall;

// Ordered comparisons with NaN are false, so a NaN input shows which way round a rule is written:
// "not above the limit" holds for it, "below the limit" does not.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// These signal IDs are also the keys of threshold_levels and threshold_values, and the mode 2
// rules send them as the alarm key too.
const char* const kOverV = "220600120010";
const char* const kUnderV = "220600130010";
const char* const kOutage = "220600140010";
const char* const kFreqHigh = "220600160010";
const char* const kFreqLow = "220600170010";
const char* const kDcLow = "210600320010";
const char* const kDcXLow = "210600330010";
const char* const kDcHigh = "210600340010";

// Which phases count as present; phases() copies the three flags into the device.
struct Phases {
  bool a, b, c;
};

// Tests write their inputs straight into the device's record and settings, call run() and inspect
// what reached the sink. GoogleTest builds a new fixture for each test, but within one test the
// record, levels and thresholds persist from run to run, including map entries that a run added
// itself.
class AnalogRules : public ::testing::Test {
 protected:
  norv_538& dev() { return rig.dev(); }

  // Channel i's phase voltages and frequency.
  void channel(int i, float a, float b, float c, float f = 50.0f) {
    // The index counts from 0 while the value texts count from 1, so channel 0 appears as "ua1"
    // and channel 1 as "ua2".
    auto& ch = dev().record.acChannel[i];
    ch.a.set(a);
    ch.b.set(b);
    ch.c.set(c);
    ch.f.set(f);
  }
  void phases(Phases p) {
    dev().has_a = p.a;
    dev().has_b = p.b;
    dev().has_c = p.c;
  }
  // Runs the analog rules alone and returns their calls.
  std::vector<SinkCall> run() {
    // Without this the calls of earlier runs in the same test would be counted again.
    rig.sink.clear();
    // The qualified name bypasses virtual dispatch, so this runs the version in pmbuspower_538
    // even if a derived class overrides it.
    dev().pmbuspower_538::RunCheckThreshold();
    return rig.sink.of({"CheckThresholdBool"});
  }
  // The outcome of the one call for signal ID id; fails when there is not
  // exactly one.
  static bool outcome(const std::vector<SinkCall>& calls, const std::string& id) {
    // A rule that did not run would otherwise look like one that ran and found no alarm, since
    // both give false. The count check tells them apart; it is a non-fatal EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    int n = 0;
    bool out = false;
    for (const SinkCall& c : calls)
      if (c.signal_id == id) {
        ++n;
        out = c.flag;
      }
    EXPECT_EQ(n, 1) << "calls for " << id;
    return out;
  }
  // Keeps the order of the calls, so comparing the result with a list checks the order of the
  // rules as well.
  static std::vector<std::string> ids(const std::vector<SinkCall>& calls) {
    std::vector<std::string> v;
    for (const SinkCall& c : calls) v.push_back(c.signal_id);
    return v;
  }
  // Any level other than 0 switches a rule on. Thresholds are not set here, so a rule that needs
  // one compares against 0 until the test supplies it.
  void all_levels_on(int level = 2) {
    for (const char* id : {kOverV, kUnderV, kOutage, kFreqHigh, kFreqLow, kDcLow, kDcXLow, kDcHigh})
      dev().threshold_levels[id] = level;
  }

  DeviceRig rig;
};

// ---- alarm mode 1: input power interruption --------------------------------

struct PowerOffCase {
  const char* what;
  // How many channels the device is told it has; ch1 is filled in even when this is 1, to show
  // that the second entry is then ignored.
  unsigned channel_count;
  float ch0[3];
  float ch1[3];
  Phases flags;
  bool outage;
};

// The expected flags follow one pattern: there is no outage as soon as one counted channel has all
// its present phases above 120. With no channel counted nothing can meet that, so it is an outage;
// with no phase present every channel meets it, so it is not. In "phase C out", 230, 230 and 0
// fail on the last phase, and marking C absent turns the same voltages into a powered channel.
TEST_F(AnalogRules, PowerInterruptionFollowsThePoweredChannels) {
  const std::vector<PowerOffCase> cases = {
      {"no channel", 0, {230, 230, 230}, {230, 230, 230}, {true, true, true}, true},
      {"one channel powered", 1, {230, 230, 230}, {0, 0, 0}, {true, true, true}, false},
      {"phase C out", 1, {230, 230, 0}, {0, 0, 0}, {true, true, true}, true},
      {"phase C out but absent", 1, {230, 230, 0}, {0, 0, 0}, {true, true, false}, false},
      {"phase at exactly 120", 1, {120.0f, 230, 230}, {0, 0, 0}, {true, true, true}, true},
      {"phase just above 120", 1, {std::nextafter(120.0f, 121.0f), 230, 230}, {0, 0, 0},
       {true, true, true}, false},
      {"no phase present", 1, {0, 0, 0}, {0, 0, 0}, {false, false, false}, false},
      {"NaN phase", 1, {kNaN, 230, 230}, {0, 0, 0}, {true, true, true}, true},
      {"second channel powered", 2, {0, 0, 0}, {230, 230, 230}, {true, true, true}, false},
      {"second channel not counted", 1, {0, 0, 0}, {230, 230, 230}, {true, true, true}, true},
      {"both channels out", 2, {100, 100, 100}, {0, 0, 0}, {true, true, true}, true},
  };
  dev().b_mode = 1;
  for (const PowerOffCase& c : cases) {
    SCOPED_TRACE(c.what);
    dev().record.acDist.channel_count = static_cast<uint8_t>(c.channel_count);
    channel(0, c.ch0[0], c.ch0[1], c.ch0[2]);
    channel(1, c.ch1[0], c.ch1[1], c.ch1[2]);
    phases(c.flags);
    const auto calls = run();
    // One call is expected even when there is no outage: the flag carries the state, so a cleared
    // alarm is reported too. ASSERT stops here on an empty list, which calls[0] below could not
    // survive.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].level, 1);
    EXPECT_EQ(calls[0].key, "PowerOff");
    EXPECT_EQ(calls[0].signal_id, "419415001");
    EXPECT_EQ(calls[0].value, "输入电源中断告警");
    EXPECT_EQ(calls[0].name, "输入电源中断告警");
    EXPECT_EQ(calls[0].flag, c.outage);
    EXPECT_EQ(calls[0].number, 100);
  }
}

TEST_F(AnalogRules, PowerInterruptionReadsOnlyTheTwoChannelEntries) {
  // Past the two entries lies rc_common; read as a third channel's phase A it
  // would look powered.
  dev().b_mode = 1;
  // Only phase A counts, so a single 230 read as a third channel would be enough to make it look
  // powered and turn the flag false.
  phases({true, false, false});
  channel(0, 0, 0, 0);
  channel(1, 0, 0, 0);
  dev().record.rc_common.set(230.0f);
  // One past the last entry, far past it, and the largest value a uint8_t holds.
  for (unsigned count : {3u, 40u, 255u}) {
    dev().record.acDist.channel_count = static_cast<uint8_t>(count);
    const auto calls = run();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].flag) << count;
  }
}

TEST_F(AnalogRules, ModeOneWithoutAcAndOtherModesMakeNoCall) {
  all_levels_on();
  dev().record.acDist.channel_count = 1;
  dev().b_mode = 1;
  dev().has_ac = false;
  EXPECT_TRUE(run().empty());
  dev().has_ac = true;
  for (int mode : {0, 3, 7, -1}) {
    dev().b_mode = mode;
    // Looking up a level enters it in the map when it is missing, so maps that are still empty
    // after the run show that no rule was even consulted.
    dev().threshold_levels.clear();
    EXPECT_TRUE(run().empty()) << mode;
    EXPECT_TRUE(dev().threshold_levels.empty()) << mode;
    EXPECT_TRUE(dev().threshold_values.empty()) << mode;
  }
}

TEST_F(AnalogRules, ModeOneNeverRunsTheConfiguredRules) {
  all_levels_on();
  dev().b_mode = 1;
  dev().record.acDist.channel_count = 1;
  // The configured rules call the sink whether or not they find an alarm, so the list of IDs alone
  // shows that none of them ran.
  dev().record.dcDist.dc_v.set(40.0f);
  const auto calls = run();
  EXPECT_EQ(ids(calls), std::vector<std::string>{"419415001"});
}

// ---- alarm mode 2: AC voltage rules ----------------------------------------

struct VoltCase {
  const char* what;
  // Entries 3 to 5 belong to channel 2; the same three phase flags apply to both channels.
  float v[6];  // a, b, c of channel 1, then of channel 2
  Phases flags;
  bool over, under, outage;
};

// Over-voltage needs a present phase above 280 and under-voltage a present phase above 0.01 but
// below 150, on either channel. Outage needs all six values below 150, zeros included, and
// disregards the phase flags. So 100, 100, 100 with zeros on channel 2 is both under-voltage and
// outage, all zeros is outage alone, and 230 on an absent phase still prevents an outage.
TEST_F(AnalogRules, VoltageRulesAtTheirLimits) {
  const float near001 = 0.01f;  // the float nearest 0.01, slightly below it
  const std::vector<VoltCase> cases = {
      {"nominal, channel 2 zeros", {230, 230, 230, 0, 0, 0}, {true, true, true}, false, false, false},
      {"over at exactly 280", {280.0f, 230, 230, 0, 0, 0}, {true, true, true}, false, false, false},
      {"over at 280.1", {280.1f, 230, 230, 0, 0, 0}, {true, true, true}, true, false, false},
      {"over on an absent phase", {230, 230, 290, 0, 0, 0}, {true, true, false}, false, false, false},
      {"over on channel 2", {230, 230, 230, 0, 290, 0}, {true, true, true}, true, false, false},
      {"under at 149.9", {149.9f, 230, 230, 0, 0, 0}, {true, true, true}, false, true, false},
      {"under at exactly 150", {150.0f, 230, 230, 0, 0, 0}, {true, true, true}, false, false, false},
      {"under: float nearest 0.01", {near001, 230, 230, 0, 0, 0}, {true, true, true}, false, false,
       false},
      {"under: next float above 0.01", {std::nextafter(near001, 1.0f), 230, 230, 0, 0, 0},
       {true, true, true}, false, true, false},
      {"under on an absent phase", {100, 230, 230, 0, 0, 0}, {false, true, true}, false, false, false},
      {"under on channel 2", {230, 230, 230, 0, 0, 100}, {true, true, true}, false, true, false},
      {"outage: all at 149.9", {149.9f, 149.9f, 149.9f, 149.9f, 149.9f, 149.9f}, {true, true, true},
       false, true, true},
      {"outage: one at exactly 150", {149.9f, 149.9f, 149.9f, 149.9f, 150.0f, 149.9f},
       {true, true, true}, false, true, false},
      {"outage: all zero", {0, 0, 0, 0, 0, 0}, {true, true, true}, false, false, true},
      {"outage ignores phase flags", {0, 0, 230, 0, 0, 0}, {true, true, false}, false, false, false},
      {"outage: channel 1 low, channel 2 zeros", {100, 100, 100, 0, 0, 0}, {true, true, true}, false,
       true, true},
      {"NaN takes part in no test", {kNaN, 230, 230, 0, 0, 0}, {true, true, true}, false, false,
       false},
      {"NaN everywhere", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, {true, true, true}, false, false,
       false},
      {"infinity is over", {kInf, 230, 230, 0, 0, 0}, {true, true, true}, true, false, false},
  };
  dev().b_mode = 2;
  // Leaves only the AC rules running. The frequency rules run as well, but outcome() picks calls
  // by ID, so they do not disturb the checks.
  dev().has_dc = false;
  all_levels_on();
  for (const VoltCase& c : cases) {
    SCOPED_TRACE(c.what);
    channel(0, c.v[0], c.v[1], c.v[2]);
    channel(1, c.v[3], c.v[4], c.v[5]);
    phases(c.flags);
    const auto calls = run();
    EXPECT_EQ(outcome(calls, kOverV), c.over);
    EXPECT_EQ(outcome(calls, kUnderV), c.under);
    EXPECT_EQ(outcome(calls, kOutage), c.outage);
  }
}

TEST_F(AnalogRules, ChannelEntriesAreReadWhateverTheCount) {
  dev().b_mode = 2;
  dev().has_dc = false;
  all_levels_on();
  // Mode 1 stops at the channel count, but mode 2 does not look at it: with a count of 0 the 290
  // on the second channel still raises the alarm, and all six voltages appear in the text.
  dev().record.acDist.channel_count = 0;
  channel(0, 230, 230, 230);
  channel(1, 290, 230, 230);
  const auto calls = run();
  EXPECT_TRUE(outcome(calls, kOverV));
  EXPECT_EQ(calls[0].value, "ua1:230 ub1:230 uc1:230 ua2:290 ub2:230 uc2:230");
}

// ---- alarm mode 2: AC frequency rules --------------------------------------

struct FreqCase {
  const char* what;
  float f0, f1;
  bool high, low;
};

// Either channel can raise an alarm, and a frequency equal to its threshold does not. The low rule
// also needs a frequency above 0.01, so an unused channel at 0 stays quiet: 50 and 0 give no
// alarm, 50 and 47 give a low one.
TEST_F(AnalogRules, FrequencyRulesAgainstTheirThresholds) {
  const std::vector<FreqCase> cases = {
      {"nominal", 50, 0, false, false},
      {"channel 1 high", 52.5f, 0, true, false},
      {"channel 2 high", 50, 52.5f, true, false},
      {"at the high threshold", 52, 52, false, false},
      {"channel 1 low", 47, 0, false, true},
      {"channel 2 low", 50, 47, false, true},
      {"at the low threshold", 48, 48, false, false},
      {"zeros never low", 0, 0, false, false},
      {"float nearest 0.01 never low", 0.01f, 0.01f, false, false},
      {"NaN", kNaN, kNaN, false, false},
  };
  dev().b_mode = 2;
  dev().has_dc = false;
  all_levels_on();
  dev().threshold_values[kFreqHigh] = 52.0f;
  dev().threshold_values[kFreqLow] = 48.0f;
  channel(1, 0, 0, 0);
  for (const FreqCase& c : cases) {
    SCOPED_TRACE(c.what);
    channel(0, 230, 230, 230, c.f0);
    // Replaces the default of 50 that channel() stored above; the voltages of this channel stay 0.
    dev().record.acChannel[1].f.set(c.f1);
    const auto calls = run();
    EXPECT_EQ(outcome(calls, kFreqHigh), c.high);
    EXPECT_EQ(outcome(calls, kFreqLow), c.low);
  }
}

// A threshold that was never configured reads as 0. The high rules then fire on ordinary values,
// 50 > 0 and 53.5 > 0, while the low rules cannot, since neither value is below 0.
TEST_F(AnalogRules, MissingThresholdComparesAgainstZero) {
  dev().b_mode = 2;
  dev().has_dc = true;
  all_levels_on();
  channel(0, 230, 230, 230, 50.0f);
  channel(1, 0, 0, 0, 0.0f);
  dev().record.dcDist.dc_v.set(53.5f);
  const auto calls = run();
  EXPECT_TRUE(outcome(calls, kFreqHigh));
  EXPECT_FALSE(outcome(calls, kFreqLow));
  EXPECT_FALSE(outcome(calls, kDcLow));
  EXPECT_FALSE(outcome(calls, kDcXLow));
  EXPECT_TRUE(outcome(calls, kDcHigh));
}

// ---- which rules run, and in which order -----------------------------------

struct LevelCase {
  const char* what;
  bool has_ac, has_dc;
  // An ID left out of this map reads as level 0, which is off.
  std::map<std::string, int> levels;
  std::vector<std::string> called;
};

TEST_F(AnalogRules, RulesRunByLevelAndGroup) {
  // The order in which the rules call the sink: the AC group first, then the DC group. The
  // expected lists below keep to it.
  const std::vector<std::string> all = {kOverV, kUnderV, kOutage, kFreqHigh,
                                        kFreqLow, kDcLow, kDcXLow, kDcHigh};
  std::map<std::string, int> all_on;
  for (const std::string& id : all) all_on[id] = 3;
  const std::vector<LevelCase> cases = {
      {"all on", true, true, all_on, all},
      {"outage only", true, true, {{kOutage, 1}}, {kOutage}},
      {"level 0 is off", true, true, {{kOutage, 0}, {kDcHigh, 2}}, {kDcHigh}},
      {"negative level is on", true, true, {{kUnderV, -1}}, {kUnderV}},
      {"no AC group", false, true, all_on, {kDcLow, kDcXLow, kDcHigh}},
      {"no DC group", true, false, all_on, {kOverV, kUnderV, kOutage, kFreqHigh, kFreqLow}},
      {"neither group", false, false, all_on, {}},
      {"nothing configured", true, true, {}, {}},
  };
  dev().b_mode = 2;
  channel(0, 230, 230, 230);
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.what);
    dev().has_ac = c.has_ac;
    dev().has_dc = c.has_dc;
    // Replaces the whole map, so zero entries added by the previous case's run do not carry over.
    dev().threshold_levels = c.levels;
    const auto calls = run();
    EXPECT_EQ(ids(calls), c.called);
    for (const SinkCall& call : calls) {
      EXPECT_EQ(call.key, call.signal_id);
      // The level is passed on unchanged, even when negative: -1 switches the rule on and arrives
      // as -1.
      EXPECT_EQ(call.level, c.levels.at(call.signal_id));
      EXPECT_EQ(call.number, 1);
    }
  }
}

TEST_F(AnalogRules, AlarmNamesOfTheConfiguredRules) {
  const std::map<std::string, std::string> names = {
      {kOverV, "001#48V直流系统交流输入电压过高告警"},
      {kUnderV, "001#48V直流系统交流输入电压过低告警"},
      {kOutage, "001#48V直流系统交流输入停电告警"},
      {kFreqHigh, "001#48V直流系统交流输入频率过高告警"},
      {kFreqLow, "001#48V直流系统交流输入频率过低告警"},
      {kDcLow, "48V直流系统直流总电压过低告警"},
      {kDcXLow, "48V直流系统直流总电压超低告警"},
      {kDcHigh, "直流总电压过高告警"},
  };
  dev().b_mode = 2;
  all_levels_on();
  const auto calls = run();
  ASSERT_EQ(calls.size(), names.size());
  // at() throws for an ID that is not in the table, so an unexpected rule fails the test as well.
  for (const SinkCall& c : calls) EXPECT_EQ(c.name, names.at(c.signal_id)) << c.signal_id;
}

// Thresholds are looked up only where a rule reaches them; the level of every
// rule of a group that runs is looked up (and entered when missing).
TEST_F(AnalogRules, MapLookupsOnlyWhereTheRulesReachThem) {
  dev().b_mode = 2;
  // Both frequencies are 0, which keeps the low-frequency rule from getting as far as its
  // threshold until one is raised below.
  channel(0, 230, 230, 230, 0.0f);
  channel(1, 0, 0, 0, 0.0f);
  run();
  EXPECT_EQ(dev().threshold_levels.size(), 8u);
  for (const auto& e : dev().threshold_levels) EXPECT_EQ(e.second, 0) << e.first;
  EXPECT_TRUE(dev().threshold_values.empty());

  // Voltage rules use fixed limits; the low-frequency threshold is reached
  // only for a frequency above 0.01.
  dev().threshold_levels = {{kOverV, 1}, {kUnderV, 1}, {kOutage, 1}, {kFreqLow, 1}};
  run();
  EXPECT_TRUE(dev().threshold_values.empty());
  // One channel above 0.01 is enough for the low-frequency rule to look up its threshold, which
  // enters that single key.
  dev().record.acChannel[1].f.set(49.0f);
  run();
  EXPECT_EQ(dev().threshold_values.count(kFreqLow), 1u);
  EXPECT_EQ(dev().threshold_values.size(), 1u);

  dev().threshold_values.clear();
  // The high-frequency rule has no lower bound and the DC rule has none either, so both look up
  // their thresholds at once.
  dev().threshold_levels = {{kFreqHigh, 1}, {kDcXLow, 1}};
  run();
  EXPECT_EQ(dev().threshold_values.size(), 2u);
  EXPECT_EQ(dev().threshold_values.count(kFreqHigh), 1u);
  EXPECT_EQ(dev().threshold_values.count(kDcXLow), 1u);
  // Reading with [] would itself create the entry, so the count checks have to come first.
  EXPECT_FLOAT_EQ(dev().threshold_values[kDcXLow], 0.0f);

  // Without the AC group no AC ID is looked up.
  dev().threshold_levels.clear();
  dev().has_ac = false;
  run();
  // Only the three DC IDs are entered, because a group that is absent is skipped before its levels
  // are looked up.
  EXPECT_EQ(dev().threshold_levels.size(), 3u);
  EXPECT_EQ(dev().threshold_levels.count(kOverV), 0u);
}

// ---- value texts ------------------------------------------------------------

struct AcTextCase {
  // Phases a, b and c, then the frequency.
  float ch0[4];
  float ch1[4];
  const char* volts;
  const char* freqs;
};

TEST_F(AnalogRules, AcValueTextsInDefaultStreamNotation) {
  const std::vector<AcTextCase> cases = {
      {{220.5f, 221, 219.8f, 50}, {0, 0, 0, 0}, "ua1:220.5 ub1:221 uc1:219.8 ua2:0 ub2:0 uc2:0",
       "f1:50 f2:0"},
      {{1.5e6f, 230.25f, 0.001f, 49.95f}, {231, 232, 233, 50.05f},
       "ua1:1.5e+06 ub1:230.25 uc1:0.001 ua2:231 ub2:232 uc2:233", "f1:49.95 f2:50.05"},
      {{kNaN, 1234567, -5, 60}, {0, 0, 0, 0}, "ua1:nan ub1:1.23457e+06 uc1:-5 ua2:0 ub2:0 uc2:0",
       "f1:60 f2:0"},
  };
  dev().b_mode = 2;
  dev().has_dc = false;
  all_levels_on();
  for (const AcTextCase& c : cases) {
    SCOPED_TRACE(c.volts);
    channel(0, c.ch0[0], c.ch0[1], c.ch0[2], c.ch0[3]);
    channel(1, c.ch1[0], c.ch1[1], c.ch1[2], c.ch1[3]);
    const auto calls = run();
    ASSERT_EQ(calls.size(), 5u);
    // The three voltage rules come first and share one text; the two frequency rules follow and
    // share the other.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].value, c.volts);
    for (int i = 3; i < 5; ++i) EXPECT_EQ(calls[i].value, c.freqs);
  }
}

// ---- alarm mode 2: DC total voltage ----------------------------------------

struct DcCase {
  float dc_v;
  const char* text;
  bool low, xlow, high;
};

// The text here has up to nine significant digits, not the six of the AC texts, so 53.2f shows its
// stored value as 53.2000008. The comparisons are strict: 47 and 58 raise nothing, 46.5 is too low
// only, and 44 is below both 47 and 45 and raises both low alarms.
TEST_F(AnalogRules, DcVoltageRulesAndTheirValueText) {
  // Thresholds: too low below 47, extremely low below 45, too high above 58.
  const std::vector<DcCase> cases = {
      {53.5f, "53.5", false, false, false},
      {48.0f, "48", false, false, false},
      {53.2f, "53.2000008", false, false, false},
      {47.0f, "47", false, false, false},
      {46.5f, "46.5", true, false, false},
      {44.0f, "44", true, true, false},
      {58.0f, "58", false, false, false},
      {58.5f, "58.5", false, false, true},
      {kNaN, "nan", false, false, false},
      {std::copysign(kNaN, -1.0f), "-nan", false, false, false},
      {kInf, "inf", false, false, true},
      {-kInf, "-inf", true, true, false},
  };
  dev().b_mode = 2;
  // Without the AC group just the three DC calls remain, so they can be checked by position.
  dev().has_ac = false;
  dev().threshold_levels = {{kDcLow, 2}, {kDcXLow, 1}, {kDcHigh, 3}};
  dev().threshold_values = {{kDcLow, 47.0f}, {kDcXLow, 45.0f}, {kDcHigh, 58.0f}};
  for (const DcCase& c : cases) {
    SCOPED_TRACE(c.text);
    dev().record.dcDist.dc_v.set(c.dc_v);
    const auto calls = run();
    ASSERT_EQ(ids(calls), (std::vector<std::string>{kDcLow, kDcXLow, kDcHigh}));
    for (const SinkCall& call : calls) EXPECT_EQ(call.value, c.text);
    EXPECT_EQ(calls[0].flag, c.low);
    EXPECT_EQ(calls[1].flag, c.xlow);
    EXPECT_EQ(calls[2].flag, c.high);
  }
}

TEST_F(AnalogRules, DcRulesReadUnitOneOnly) {
  dev().b_mode = 2;
  dev().has_ac = false;
  dev().threshold_levels = {{kDcLow, 2}};
  dev().threshold_values = {{kDcLow, 47.0f}};
  dev().record.dcDist.dc_v.set(53.5f);
  // Below the threshold of 47, so reading this unit instead would raise the alarm and change the
  // text to 40.
  dev().record.dcDist2.dc_v.set(40.0f);
  const auto calls = run();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value, "53.5");
  EXPECT_FALSE(calls[0].flag);
}

}  // namespace
