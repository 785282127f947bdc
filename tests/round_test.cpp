// Completion of a data round and the cached record image: the host calls in
// their order with their arguments, the time stamp, the analog and batch
// checks, and which images a cache load takes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/uni_data_device.h"
#include "host/pmbus_protocol.h"
#include "host/smd_controller.h"
#include "host/smd_types.h"
#include "record/norv_538_data.h"
#include "tests/support/answers.h"
#include "tests/support/device_rig.h"
#include "tests/support/recording_sink.h"

namespace {

using namespace norvtest;
namespace pt = boost::posix_time;

// The stamp is seven bytes long, so it covers offsets 1547 to 1553 of the 1712-byte image.
constexpr std::size_t kStampAt = 1547;  // offset of round_time in the record

// A data device whose own rules report what they saw when they ran, and
// whose virtual SendSP and Reset are counted: the completion must publish
// through the framework's SendSP and reset through the virtual Reset.
class RoundProbe : public UniDataDevice<norv_538_Data_t, PMBusProtocol, 5535> {
 public:
  using Base = UniDataDevice<norv_538_Data_t, PMBusProtocol, 5535>;

  // The tests on this probe call RoundDone and LoadFromCache directly, so no payload has to be
  // decoded.
  bool process_payload() override { return false; }
  // Copies the state at the moment the rules run, because the round goes on to change it. The
  // check gets alarm_index before the increment, so the first rule is reported under number 1.
  void RunCheckThreshold() override {
    ++rule_runs;
    seen_alarm_index = alarm_index;
    seen_report_flag = report_flag;
    seen_valid = data_valid;
    CheckThresholdBool(1, "rule", "419000001", "0", "probe rule", false, alarm_index++);
  }
  // Counts and does not pass the call on. A completion that went through the virtual method would
  // raise this count and leave SendSP out of the sink.
  bool SendSP(int, const unsigned char*, unsigned int, bool) override {
    ++virtual_sendsp;
    return false;
  }
  // Counts, then lets the base do its work, so the rest of the round runs on what a real Reset
  // leaves behind.
  void Reset() override {
    ++resets;
    Base::Reset();
  }

  int rule_runs = 0;
  int virtual_sendsp = 0;
  int resets = 0;
  unsigned short seen_alarm_index = 0;
  // This flag and seen_valid start as the opposite of what the tests expect, so rules that never
  // ran cannot pass for rules that saw the right state.
  bool seen_report_flag = true;
  bool seen_valid = false;
};

// Takes the record's memory as it lies, which is the form that is published, saved and loaded from
// the cache.
std::vector<unsigned char> image_of(const norv_538_Data_t& r) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
  return std::vector<unsigned char>(p, p + sizeof r);
}

// The expected stamp comes from get_ttime itself, so the tests check which time is stamped and
// where it goes, not how the seven bytes encode it.
std::vector<unsigned char> stamp_of(pt::ptime t) {
  const std::array<unsigned char, 7> s = get_ttime(t);
  return std::vector<unsigned char>(s.begin(), s.end());
}

// The image must reach at least to offset 1554; the range is not checked here.
std::vector<unsigned char> stamp_in(const std::vector<unsigned char>& image) {
  return std::vector<unsigned char>(image.begin() + kStampAt, image.begin() + kStampAt + 7);
}

rule_value rule(const std::string& key, float v) {
  rule_value r;
  r.key = key;
  r.signal_id = "sid_" + key;
  r.value = v;
  r.level = 1;
  return r;
}

class RoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.Init(controller, 7, Json::Value(Json::objectValue)));
    // Drops whatever Init reported, so that a test sees only the calls it causes itself.
    sink.clear();
  }

  // The order of these members matters: the controller keeps the address of the sink, and members
  // are destroyed in reverse, so the sink outlives both the controller and the device.
  RecordingSink sink;
  std::shared_ptr<SMDController> controller = std::make_shared<SMDController>(&sink);
  RoundProbe dev;
};

// ---------------------------------------------------------------------------
// RoundDone

TEST_F(RoundTest, HostCallsInOrder) {
  dev.ao_names = {"ao_1"};
  dev.ao_values = {{"ao_1", 1.5f}};
  dev.batch_rules = {rule("b", 2.0f)};
  // 99 and true are leftovers the round has to overwrite. Without the reset the rules would see 99
  // and a raised flag, and the checks on seen_alarm_index and seen_report_flag would fail.
  dev.alarm_index = 99;
  dev.report_flag = true;

  dev.RoundDone();

  // One name with a value gives one pair of analog calls. Publishing comes first and saving last,
  // with the rules after Reset and before the analog checks.
  EXPECT_EQ(sink.device_ops(),
            (std::vector<std::string>{"SendSP", "Reset", "CheckThresholdBool", "CheckAOReport",
                                      "CheckThreshold", "DoBatchCheckThreshold",
                                      "SaveDeviceHistory"}));
  EXPECT_EQ(dev.virtual_sendsp, 0);
  EXPECT_EQ(dev.resets, 1);
  // The rules run after alarm_index and report_flag are set, on a valid record.
  EXPECT_EQ(dev.rule_runs, 1);
  EXPECT_EQ(dev.seen_alarm_index, 1);
  EXPECT_FALSE(dev.seen_report_flag);
  EXPECT_TRUE(dev.seen_valid);
  EXPECT_EQ(sink.of({"CheckThresholdBool"})[0].number, 1);
}

TEST_F(RoundTest, PublishesAndSavesTheStampedRecord) {
  dev.record.rc_common.set(53.5f);
  // second_clock counts whole seconds, so a quick round often has the same time before, during and
  // after. That is why the bounds below allow equality.
  const pt::ptime before = pt::second_clock::local_time();
  dev.RoundDone();
  const pt::ptime after = pt::second_clock::local_time();

  EXPECT_TRUE(dev.data_valid);
  EXPECT_GE(dev.last_round_time, before);
  EXPECT_LE(dev.last_round_time, after);
  // The image is taken after the round. It can equal the published bytes only if the stamp was set
  // before SendSP and nothing changed the record afterwards.
  const std::vector<unsigned char> image = image_of(dev.record);
  EXPECT_EQ(stamp_in(image), stamp_of(dev.last_round_time));

  const std::vector<SinkCall> sp = sink.of({"SendSP"});
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(sp[0].data_id, 5535);
  EXPECT_FALSE(sp[0].flag);
  EXPECT_EQ(sp[0].bytes, image);  // 1712 bytes, stamp included
  const std::vector<SinkCall> saved = sink.of({"SaveDeviceHistory"});
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].bytes, image);
}

// One round's names and values with the pairs it must check. A name without a value and a value
// without a name are both left out of checked.
struct AoCase {
  const char* name;
  std::vector<std::string> names;
  std::map<std::string, float> values;
  std::vector<std::pair<std::string, float>> checked;  // in call order
};

TEST_F(RoundTest, AnalogChecksForNamesWithValues) {
  // In the second case the map would give a before z, but the names list z first, so z must be
  // checked first.
  const std::vector<AoCase> cases = {
      {"only_second_has_value", {"ao_a", "ao_b"}, {{"ao_b", 3.5f}}, {{"ao_b", 3.5f}}},
      {"list_order_not_map_order", {"z", "a"}, {{"a", 1.0f}, {"z", 2.0f}},
       {{"z", 2.0f}, {"a", 1.0f}}},
      {"no_values", {"x"}, {}, {}},
      {"no_names", {}, {{"x", 1.0f}}, {}},
  };
  for (const AoCase& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    dev.ao_names = c.names;
    dev.ao_values = c.values;
    dev.RoundDone();

    const std::vector<SinkCall> calls = sink.of({"CheckAOReport", "CheckThreshold"});
    // Each checked name makes two calls, the report at 2 * i and the threshold check at 2 * i + 1,
    // so two names fill places 0 to 3. The assertion stops the test before a short list is indexed
    // past its end.
    ASSERT_EQ(calls.size(), 2 * c.checked.size());
    for (std::size_t i = 0; i < c.checked.size(); ++i) {
      const SinkCall& report = calls[2 * i];
      const SinkCall& check = calls[2 * i + 1];
      EXPECT_EQ(report.op, "CheckAOReport");
      EXPECT_EQ(report.name, c.checked[i].first);
      EXPECT_EQ(report.fvalue, c.checked[i].second);
      EXPECT_EQ(check.op, "CheckThreshold");
      EXPECT_EQ(check.name, c.checked[i].first);
      EXPECT_EQ(check.value, "");
      EXPECT_EQ(check.fvalue, c.checked[i].second);
      EXPECT_EQ(check.level, 1);
    }
    // A name without a value is not entered into the map.
    EXPECT_EQ(dev.ao_values, c.values);
  }
}

// The two results are what the sink returns, flag_before is what an earlier round left, and the
// last field is what must stand after this one.
struct ReportCase {
  const char* name;
  bool ao_result, batch_result, flag_before;
  std::size_t names;  // names with a value
  bool report_flag;
};

// report_flag starts false each round and collects the results of the
// analog report checks (each one called, whatever came before) and the batch.
TEST_F(RoundTest, ReportFlag) {
  // In analog_reported the batch comes later and returns false, so its result must be added to the
  // flag and not assigned over it. In batch_reported there are no names, so the batch alone raises
  // it.
  const std::vector<ReportCase> cases = {
      {"nothing_reported", false, false, false, 2, false},
      {"stale_flag_cleared", false, false, true, 2, false},
      {"analog_reported", true, false, false, 2, true},
      {"batch_reported", false, true, false, 0, true},
      {"both_reported", true, true, false, 1, true},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    sink.ao_report_result = c.ao_result;
    sink.batch_result = c.batch_result;
    dev.report_flag = c.flag_before;
    dev.ao_names.clear();
    dev.ao_values.clear();
    for (std::size_t i = 0; i < c.names; ++i) {
      dev.ao_names.push_back("ao_" + std::to_string(i));
      dev.ao_values["ao_" + std::to_string(i)] = static_cast<float>(i);
    }
    dev.RoundDone();
    EXPECT_EQ(dev.report_flag, c.report_flag);
    // With two names that both report, the second check must still be called. Writing the flag
    // first in a || expression would skip it once the flag is true.
    EXPECT_EQ(sink.of({"CheckAOReport"}).size(), c.names);
    // No rules are queued in this test, and the batch call is still made once per round.
    EXPECT_EQ(sink.of({"DoBatchCheckThreshold"}).size(), 1u);
  }
}

TEST_F(RoundTest, BatchRulesCheckedPrintedAndCleared) {
  for (std::size_t n : {0u, 1u, 3u}) {
    SCOPED_TRACE(n);
    sink.clear();
    dev.batch_rules.clear();
    for (std::size_t i = 0; i < n; ++i)
      dev.batch_rules.push_back(rule("k" + std::to_string(i), static_cast<float>(i)));

    // Must exist before RoundDone, because the count is printed to standard output during the
    // round.
    StdoutCapture out;
    dev.RoundDone();
    EXPECT_NE(out.text().find("rvSize is " + std::to_string(n) + "\n"), std::string::npos)
        << out.text();

    const std::vector<SinkCall> batch = sink.of({"DoBatchCheckThreshold"});
    ASSERT_EQ(batch.size(), 1u);
    // The sink still has n rules although the device's own list is empty by now, so the two do not
    // share storage.
    ASSERT_EQ(batch[0].rules.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(batch[0].rules[i].key, "k" + std::to_string(i));
    // The list is emptied so that the next round does not check the same rules again. With n = 0
    // the call is made with an empty list.
    EXPECT_TRUE(dev.batch_rules.empty());
  }
}

// ---------------------------------------------------------------------------
// LoadFromCache

std::vector<unsigned char> pattern(std::size_t n) {
  std::vector<unsigned char> v(n);
  // Gives 3, 10, 17 and so on, wrapping at 256: index 36 is 255 and index 37 is 262 - 256 = 6.
  // Neighbours always differ, so an image copied one byte off would show.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
  return v;
}

struct CacheCase {
  std::size_t len;
  bool text_form;
  bool taken;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CacheCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const CacheCase& c, std::ostream* os) {
  *os << c.len << " bytes" << (c.text_form ? " as text" : "");
}

// Joins the fixture's device and sink with the parameter; each parameter gets a new fixture, so no
// case sees a record loaded by another.
class CacheTest : public RoundTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheTest, OnlyAWholeImageIsTaken) {
  const CacheCase& c = GetParam();
  // A value set beforehand makes it visible if a refused load clears or overwrites the record.
  dev.record.rc_common.set(12.0f);
  const std::vector<unsigned char> record_before = image_of(dev.record);
  const pt::ptime time_before = dev.last_round_time;
  const std::vector<unsigned char> image = pattern(c.len);

  const pt::ptime t0 = pt::second_clock::local_time();
  // The text form is built with an explicit size because the image holds zero bytes: at index 219,
  // 219 * 7 + 3 = 1536 = 6 * 256, which gives 0. A string made from the pointer alone would end
  // there.
  const bool taken =
      c.text_form
          ? dev.LoadFromCache(std::string(reinterpret_cast<const char*>(image.data()), image.size()))
          : dev.LoadFromCache(image.data(), static_cast<int>(image.size()));
  const pt::ptime t1 = pt::second_clock::local_time();

  EXPECT_EQ(taken, c.taken);
  // A refused load must leave no trace: record, validity and time stay as they were, and neither
  // rules nor host calls run.
  if (!c.taken) {
    EXPECT_EQ(image_of(dev.record), record_before);
    EXPECT_FALSE(dev.data_valid);
    EXPECT_EQ(dev.last_round_time, time_before);
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(dev.rule_runs, 0);
    return;
  }
  // The image, with the current time in its stamp, completes a round.
  std::vector<unsigned char> expected = image;
  const std::vector<unsigned char> stamp = stamp_of(dev.last_round_time);
  // Only bytes 1547 to 1553 are replaced; the other 1705 must come through the whole round
  // unchanged.
  std::copy(stamp.begin(), stamp.end(), expected.begin() + kStampAt);
  EXPECT_EQ(image_of(dev.record), expected);
  EXPECT_TRUE(dev.data_valid);
  EXPECT_GE(dev.last_round_time, t0);
  EXPECT_LE(dev.last_round_time, t1);
  EXPECT_EQ(dev.rule_runs, 1);
  const std::vector<SinkCall> sp = sink.of({"SendSP"});
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(sp[0].bytes, expected);
  ASSERT_EQ(sink.of({"SaveDeviceHistory"}).size(), 1u);
  EXPECT_EQ(sink.of({"SaveDeviceHistory"})[0].bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CacheTest,
                         ::testing::Values(CacheCase{1711, false, false},
                                           CacheCase{1712, false, true},
                                           CacheCase{1713, false, false},
                                           CacheCase{0, false, false},
                                           CacheCase{1711, true, false},
                                           CacheCase{1712, true, true},
                                           CacheCase{1713, true, false}));

TEST_F(RoundTest, CacheRefusesNoData) {
  // The length is right here, so it is the null pointer that must be refused. In the next line the
  // data is right and the sign is wrong.
  EXPECT_FALSE(dev.LoadFromCache(nullptr, 1712));
  EXPECT_FALSE(dev.LoadFromCache(pattern(1712).data(), -1712));
  EXPECT_FALSE(dev.data_valid);
  EXPECT_TRUE(sink.calls.empty());
}

// ---------------------------------------------------------------------------
// The device type's round, through the poll cycle

// A quiet round of a norv_538 with rectifiers only, and analog checks: the
// host calls come in the completion's order, then the poll cycle's Reset.
TEST(DeviceRound, HostCallsOfOneRound) {
  DeviceRig rig;
  norv_538& dev = rig.dev();
  // With AC and DC switched off, the single rectifier answer below is enough to complete the
  // round.
  dev.has_ac = false;
  dev.has_dc = false;
  dev.data_valid = true;
  dev.ao_names = {"ao_x"};
  dev.ao_values = {{"ao_x", 4.0f}};
  ASSERT_TRUE(dev.RefreshStatus());
  rig.sent();
  // Leaves only the calls that the answer itself causes.
  rig.sink.clear();
  ASSERT_EQ(rig.answer(0x41, rc_analog(0)), 1);

  // The device's status rules report between the first Reset and the
  // analog checks; how many depends on the record.
  std::vector<std::string> ops;
  bool rules_in_place = true;
  const std::vector<std::string> all = rig.sink.device_ops();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != "CheckThresholdBool") {
      ops.push_back(all[i]);
      continue;
    }
    // When a rule reports, exactly SendSP and Reset must have been collected. A report after
    // CheckAOReport would find three entries and clear the flag.
    if (ops != std::vector<std::string>{"SendSP", "Reset"}) rules_in_place = false;
  }
  EXPECT_TRUE(rules_in_place);
  EXPECT_EQ(ops, (std::vector<std::string>{"SendSP", "Reset", "CheckAOReport", "CheckThreshold",
                                           "DoBatchCheckThreshold", "SaveDeviceHistory",
                                           "Reset"}));
  const std::vector<SinkCall> sp = rig.sink.of({"SendSP"});
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(sp[0].data_id, 5535);
  EXPECT_EQ(sp[0].bytes.size(), 1712u);
  EXPECT_EQ(dev.cmd_state, 10);
}

// A cached image counts as a fresh round for the two-second gate, and the
// device type keeps the text form of LoadFromCache.
TEST(DeviceRound, CacheLoadHoldsOffTheNextRound) {
  DeviceRig rig;
  norv_538& dev = rig.dev();
  const std::vector<unsigned char> image(1712, 0);
  ASSERT_TRUE(dev.LoadFromCache(std::string(image.begin(), image.end())));
  EXPECT_TRUE(dev.data_valid);
  EXPECT_EQ(rig.sink.of({"SendSP"}).size(), 1u);
  // Set to another value first, so that the 10 found below must come from RefreshStatus.
  dev.host_state = 0;
  // The load has just stamped the current time, so this call falls inside the two seconds and must
  // neither start a round nor send anything.
  EXPECT_FALSE(dev.RefreshStatus());
  EXPECT_EQ(dev.host_state, 10);
  EXPECT_TRUE(rig.sent().empty());
}

}  // namespace
