// Status alarm rules of norv_538: seven per AC input channel, four per
// rectifier module, numbered by alarm_index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/device_rig.h"

namespace {

using norvtest::DeviceRig;
using norvtest::SinkCall;

// Drives the device's threshold check on a hand-filled record and compares the calls recorded in
// the rig's sink with two tables of expected rules. A test sets the channel and module counts,
// writes alarm bytes where it needs them, and gets the boolean checks back in call order from
// run(). That order is channel by channel through the AC table, then module by module through the
// module table, with the number rising by one per call.
struct Rule {
  const char* key;
  const char* signal_id;
  int level;
  // The text the call carries, not the byte that raises the alarm: the outage rules send "0"
  // although the byte they test for is 225.
  const char* value;
  const char* text;
  int byte;
  unsigned alarm_value;
};

// List order is call order, because the tests walk this table in step with the recorded calls. The
// three outage rules share one signal ID, so only key and text tell them apart.
const std::vector<Rule> kAcRules = {
    {"p40_44_0", "419410701", 1, "0", "交流输入空开跳", 0, 5},
    {"p40_44_2", "419410901", 1, "0", "防雷器断", 2, 5},
    {"p40_44_3", "419415001", 1, "0", "交流输入1停电", 3, 225},
    {"p40_44_4", "419415001", 1, "0", "交流输入2停电", 4, 225},
    {"p40_44_5", "419415001", 1, "0", "交流输入3停电", 5, 225},
    {"p40_44_6", "419400101", 1, "0", "市电切换失败", 6, 227},
    {"p40_44_7", "419400201", 1, "0", "交流屏通讯中断", 7, 226},
};

const std::vector<Rule> kModuleRules = {
    {"norvRC_0", "419430501", 3, "1", "模块故障告警状态", 0, 1},
    {"norvRC_1", "419431C01", 4, "1", "模块风扇告警", 1, 1},
    {"norvRC_2", "419240403", 3, "1", "模块过温告警状态", 2, 1},
    {"norvRC_3", "419400201", 4, "226", "整流模块通信状态告警", 3, 226},
};

class StatusRules : public ::testing::Test {
 protected:
  StatusRules() {
    // Analog rules of mode 3 make no call, so only the status rules report.
    dev().b_mode = 3;
  }
  norv_538& dev() { return rig.dev(); }

  // Runs the rules as the round completion does: alarm_index at 1 first.
  std::vector<SinkCall> run() {
    // Without the clear, a second run in the same test would also return the calls of the first;
    // the looping tests below rely on this.
    rig.sink.clear();
    dev().alarm_index = 1;
    dev().RunCheckThreshold();
    return rig.sink.of({"CheckThresholdBool"});
  }
  void counts(unsigned ac, unsigned rc) {
    dev().record.acDist.channel_count = static_cast<uint8_t>(ac);
    dev().record.rc_channel_count = static_cast<uint8_t>(rc);
  }
  static void expect_call(const SinkCall& c, const Rule& r, const std::string& name,
                          unsigned short number) {
    EXPECT_EQ(c.level, r.level) << name;
    EXPECT_EQ(c.key, r.key) << name;
    EXPECT_EQ(c.signal_id, r.signal_id) << name;
    EXPECT_EQ(c.value, r.value) << name;
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.number, number) << name;
  }
  // The only call whose outcome is true, or "" when none is.
  static std::string true_call(const std::vector<SinkCall>& calls) {
    std::string found;
    for (const SinkCall& c : calls)
      if (c.flag) {
        EXPECT_TRUE(found.empty()) << "second true outcome: " << c.name;
        found = c.name;
      }
    return found;
  }

  DeviceRig rig;
};

TEST_F(StatusRules, TwoChannelsAndThreeModulesInOrderAndNumbered) {
  counts(2, 3);
  const auto calls = run();
  const std::vector<std::string> ac_prefix = {"第1路交流输入-", "第2路交流输入-"};
  const std::vector<std::string> rc_prefix = {"模块1", "模块2", "模块3"};
  // 2 channels * 7 rules + 3 modules * 4 rules = 26. A mismatch must stop the test here, since the
  // loops below index calls without a bounds check.
  ASSERT_EQ(calls.size(), 26u);
  unsigned short number = 1;
  std::size_t k = 0;
  for (const std::string& p : ac_prefix)
    for (const Rule& r : kAcRules) expect_call(calls[k++], r, p + r.text, number++);
  for (const std::string& p : rc_prefix)
    for (const Rule& r : kModuleRules) expect_call(calls[k++], r, p + r.text, number++);
  // The index is left on the next free number: 1 + 26 = 27.
  EXPECT_EQ(dev().alarm_index, 27);
  EXPECT_EQ(true_call(calls), "");
}

TEST_F(StatusRules, NamesByteForByte) {
  counts(1, 12);
  const auto calls = run();
  ASSERT_EQ(calls.size(), 7u + 48u);
  EXPECT_EQ(calls[0].name, "第1路交流输入-交流输入空开跳");
  EXPECT_EQ(calls[6].name, "第1路交流输入-交流屏通讯中断");
  EXPECT_EQ(calls[7].name, "模块1模块故障告警状态");
  // Modules follow the 7 AC calls, 4 calls each, so the tenth starts at 7 + 9 * 4 = 43.
  EXPECT_EQ(calls[7 + 9 * 4].name, "模块10模块故障告警状态");
  EXPECT_EQ(calls[7 + 11 * 4 + 3].name, "模块12整流模块通信状态告警");
  EXPECT_EQ(calls[7 + 11 * 4 + 3].number, 55);
}

TEST_F(StatusRules, NumberingStartsWhereAlarmIndexStands) {
  counts(1, 1);
  rig.sink.clear();
  // run() would put the index back to 1, so this test makes the call itself.
  dev().alarm_index = 40;
  dev().RunCheckThreshold();
  const auto calls = rig.sink.of({"CheckThresholdBool"});
  ASSERT_EQ(calls.size(), 11u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].number, 40 + i);
  EXPECT_EQ(dev().alarm_index, 51);
}

TEST_F(StatusRules, WithoutAcGroupModulesStartAtOne) {
  counts(2, 2);
  // The channel count stays 2, so the flag alone drops the 14 AC calls and lets the modules start
  // at number 1.
  dev().has_ac = false;
  const auto calls = run();
  ASSERT_EQ(calls.size(), 8u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].key, kModuleRules[i % 4].key);
    EXPECT_EQ(calls[i].number, i + 1);
  }
}

TEST_F(StatusRules, NoEntriesLeaveOnlyTheAnalogRules) {
  counts(0, 0);
  dev().b_mode = 1;
  const auto calls = run();
  // PowerOff goes through the same kind of check, so it passes the filter in run(), but it does
  // not advance alarm_index.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].key, "PowerOff");
  EXPECT_EQ(dev().alarm_index, 1);
}

TEST_F(StatusRules, AnalogRulesComeFirst) {
  counts(1, 1);
  dev().b_mode = 1;
  dev().record.acChannel[0].a.set(230);
  dev().record.acChannel[0].b.set(230);
  dev().record.acChannel[0].c.set(230);
  const auto calls = run();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[0].key, "PowerOff");
  // The analog call has its own number, 100, and uses up none of the running ones: the 7 + 4
  // status calls still get 1 to 11.
  EXPECT_EQ(calls[0].number, 100);
  EXPECT_EQ(calls[1].key, "p40_44_0");
  EXPECT_EQ(calls[1].number, 1);
  EXPECT_EQ(calls[11].number, 11);
}

TEST_F(StatusRules, CountsBeyondTheRecordStopAtItsEntries) {
  counts(255, 255);
  // Bytes past the entries that a third channel and a 41st module would read
  // as their alarm bytes 0 and 3: the rules would find 5 and 226 there.
  dev().record.rcChannel[0].p41_41[3].b[0] = 5;  // record offset 104 + 22
  dev().record.dcDist.n[1].b[1] = 226;           // record offset 1389 + 31
  const auto calls = run();
  ASSERT_EQ(calls.size(), 2u * 7 + 40u * 4);
  EXPECT_EQ(calls.back().name, "模块40整流模块通信状态告警");
  EXPECT_EQ(calls.back().number, 174);
  // The planted 5 and 226 are the values that bytes 0 and 3 are tested for, so a read past the
  // entries would show here as a true outcome.
  EXPECT_EQ(true_call(calls), "");
  counts(3, 41);
  EXPECT_EQ(run().size(), 2u * 7 + 40u * 4);
}

struct ByteCase {
  const char* what;
  bool module;   // rcChannel (true) or acChannel
  int entry;
  int byte;
  unsigned value;
  const char* true_name;  // the one call with outcome true, "" for none
};

TEST_F(StatusRules, OutcomeIsTheByteEqualToTheTestedValue) {
  // 224 and 226 sit on either side of 225, so a test by range instead of equality would fail. The
  // last two rows swap 1 and 226 between the communication and fault bytes.
  const std::vector<ByteCase> cases = {
      {"outage 1 on channel 2", false, 1, 3, 225, "第2路交流输入-交流输入1停电"},
      {"224 is not 225", false, 1, 3, 224, ""},
      {"226 is not 225", false, 1, 3, 226, ""},
      {"breaker", false, 0, 0, 5, "第1路交流输入-交流输入空开跳"},
      {"surge arrester", false, 0, 2, 5, "第1路交流输入-防雷器断"},
      {"outage 2", false, 0, 4, 225, "第1路交流输入-交流输入2停电"},
      {"outage 3", false, 1, 5, 225, "第2路交流输入-交流输入3停电"},
      {"switch-over", false, 0, 6, 227, "第1路交流输入-市电切换失败"},
      {"AC panel", false, 1, 7, 226, "第2路交流输入-交流屏通讯中断"},
      {"byte 1 has no rule", false, 0, 1, 5, ""},
      {"module fault", true, 0, 0, 1, "模块1模块故障告警状态"},
      {"module fan", true, 1, 1, 1, "模块2模块风扇告警"},
      {"module over-temperature", true, 2, 2, 1, "模块3模块过温告警状态"},
      {"module communication", true, 0, 3, 226, "模块1整流模块通信状态告警"},
      {"communication byte at 1", true, 0, 3, 1, ""},
      {"fault byte at 226", true, 0, 0, 226, ""},
  };
  counts(2, 3);
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char& b = c.module ? dev().record.rcChannel[c.entry].p41_44[c.byte]
                                : dev().record.acChannel[c.entry].p40_44[c.byte];
    b = static_cast<unsigned char>(c.value);
    EXPECT_EQ(true_call(run()), c.true_name);
    // Cleared so that the next case starts from zeroed bytes; otherwise this alarm would stay on
    // and true_call() would see two.
    b = 0;
  }
}

TEST_F(StatusRules, RunInEveryAlarmMode) {
  counts(1, 1);
  for (int mode : {1, 2, 3, 0}) {
    dev().b_mode = mode;
    int status = 0;
    // In mode 1 an analog rule reports as well, so the status calls are picked by key prefix;
    // rfind at position 0 is a starts-with test.
    for (const SinkCall& c : run())
      if (c.key.rfind("p40_44_", 0) == 0 || c.key.rfind("norvRC_", 0) == 0) ++status;
    EXPECT_EQ(status, 11) << mode;
  }
}

}  // namespace
