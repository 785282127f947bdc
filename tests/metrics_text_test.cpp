// The Prometheus page of a site: the values of records the device's own
// poll cycle filled from simulated units, what is left out (values the unit
// marked invalid, groups the record did not keep, non-finite numbers), the
// per-device gauges and counters, the escaping of user text, and the page's
// form as promtool checks it.
#include "north/metrics/metrics_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "north/metrics/exposition.h"
#include "record/norv_538_data.h"
#include "sim/unit.h"
#include "tests/support/device_rig.h"
#include "tests/support/sim_client.h"

namespace {

using Clock = norv::WallClock;

// ---- a site built from simulated units ----

// One poll round of the device against the unit, as the host drives it.
void poll_round(norvtest::DeviceRig& rig, norvsim::Unit& unit) {
  // The last round is set ten seconds back instead of waiting, so that RefreshStatus() can start
  // the next round at once and a test can run several rounds without sleeping.
  rig.dev().last_round_time = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(10);
  // A failed ASSERT returns from this helper alone. The calling test runs on and polled_record()
  // still copies whatever the record holds, so later value failures may follow from this one.
  ASSERT_TRUE(rig.dev().RefreshStatus()) << "the device did not start a round";
  // Each pass answers what the device has sent, and feeding an answer may make it send its next
  // command, which the following pass picks up. The loop ends when nothing was sent. The limit of
  // 20 passes keeps a device that goes on sending from hanging the test; the check of cmd_state
  // below then decides.
  for (int i = 0; i < 20; ++i) {
    const std::vector<yd1363::Frame> sent = rig.sent();
    if (sent.empty()) break;
    for (const yd1363::Frame& f : sent) {
      // The device's frame is already decoded, so the parse result the unit expects is put
      // together by hand with its header marked good, rather than obtained by parsing bytes.
      yd1363::ParseResult r;
      r.header_ok = true;
      r.frame = f;
      rig.feed(unit.handle(r, 0).joined());
    }
  }
  ASSERT_EQ(rig.dev().cmd_state, 10) << "the round did not complete";
}

// The record after `rounds` rounds of the device against a scenario.
std::array<unsigned char, kNorvRecordSize> polled_record(const norvsim::Scenario& sc_in, int rounds,
                                                                const std::string& app_setting = "") {
  norvtest::StdoutCapture quiet;
  norvsim::Scenario sc = sc_in;
  // The faults are removed from a copy, as the caller's scenario is const. Rounds here must run to
  // their end, also for scenarios such as "faulty-line", because the tests look at the values and
  // not at the line.
  sc.faults.clear();
  norvsim::Unit unit(sc);
  norvtest::DeviceRig rig;
  // The extra settings are pasted directly after "has_dc": "1" and inside the same object, so a
  // non-empty app_setting must begin with a comma. For example, ', "no_dc_number": "2"' gives
  // has_ac, has_dc and no_dc_number, closed by the two braces added here.
  const std::string cfg = R"({"appSetting": {"has_ac": "1", "has_dc": "1")" + app_setting + "}}";
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns the record.
  EXPECT_TRUE(rig.init(cfg));
  // The rounds share one unit and one rig, so events that a scenario ties to a round number come
  // up. Five rounds of "ac-outage" end with the outage in the record; fewer would stop before it.
  for (int r = 0; r < rounds; ++r) poll_round(rig, unit);
  std::array<unsigned char, kNorvRecordSize> img{};
  // The record is taken as raw bytes while the rig still exists, since the rig and its device go
  // away on return. It must span at least kNorvRecordSize bytes, the size of the copy.
  std::memcpy(img.data(), static_cast<const void*>(&rig.dev().record), img.size());
  return img;
}

// Gives a healthy starting point that tests then change field by field: state Answering and a
// record two seconds old, well within the 15 seconds set by site_of(). Line, address and data id
// are the same for each device built here, so a test with several devices must give them different
// names to keep their series apart.
site::DeviceView answering(const std::string& name,
                           const std::array<unsigned char, kNorvRecordSize>& rec,
                           Clock::time_point now) {
  site::DeviceView d;
  d.name = name;
  d.line = "sim-a";
  d.address = 1;
  d.data_id = 7;
  d.device_type = "norv_538";
  d.has_record = true;
  d.record = rec;
  d.record_time = now - std::chrono::seconds(2);
  d.round = 5;
  d.health.name = name;
  d.health.line = "sim-a";
  d.health.state = site::HealthState::Answering;
  return d;
}

// The snapshot time must be the same instant that was passed to answering(). The age on the page
// is then exactly the one the test chose, however long the polling took. The max_age of 15 is the
// limit that the "edge" and "old" cases of the stale test sit on.
site::SiteSnapshot site_of(std::vector<site::DeviceView> devices, Clock::time_point now) {
  site::SiteSnapshot s;
  s.site = "test-site";
  s.max_age = 15;
  s.taken = now;
  s.devices = std::move(devices);
  return s;
}

// ---- reading the page back ----

struct Page {
  // The key is the series exactly as printed, labels included, so a lookup depends on the order
  // and spacing of the labels.
  std::map<std::string, std::string> samples;  // series text -> value text
  std::vector<std::string> help, type;         // family names, in order of their lines
  std::map<std::string, std::string> types;    // family -> "gauge" / "counter"
  // Holds the page line by line in its original order, comment lines included, for the check that
  // samples stand under their own family.
  std::vector<std::string> lines;

  bool has(const std::string& series) const { return samples.count(series) > 0; }
  // A missing series is reported by name and yields NAN. NAN equals nothing and is near nothing,
  // so the caller's comparison fails too instead of passing by chance on a default such as 0.
  double value(const std::string& series) const {
    const auto it = samples.find(series);
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << series;
      return NAN;
    }
    return std::stod(it->second);
  }
  // Series of a family whose labels contain every given fragment.
  int count(const std::string& family, const std::string& fragment = "") const {
    int n = 0;
    for (const auto& kv : samples) {
      const std::string& s = kv.first;
      if (s.compare(0, family.size(), family) != 0) continue;
      // The family name must end where the match ends, at the brace or at the end of the series.
      // Otherwise a count for "norv_x" would take in "norv_xy{...}" as well.
      if (s.size() > family.size() && s[family.size()] != '{') continue;
      // The default empty fragment is found in any string, so leaving it out counts the whole
      // family.
      if (s.find(fragment) != std::string::npos) ++n;
    }
    return n;
  }
};

Page parse(const std::string& text) {
  Page p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    p.lines.push_back(line);
    if (line.rfind("# HELP ", 0) == 0) {
      // "# HELP " is seven characters long, so the family name runs from position 7 to the next
      // space. In "# HELP norv_up Text" that space is at 14, which leaves the seven characters
      // "norv_up".
      p.help.push_back(line.substr(7, line.find(' ', 7) - 7));
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const std::string rest = line.substr(7);
      const std::string name = rest.substr(0, rest.find(' '));
      p.type.push_back(name);
      p.types[name] = rest.substr(rest.find(' ') + 1);
    } else if (!line.empty()) {
      // The split is at the last space because label values may hold spaces themselves, as in
      // state="line lost". This relies on the value being the last thing on the line, with no
      // timestamp after it.
      const std::size_t sp = line.rfind(' ');
      // Checked before the value is stored, since the assignment below would overwrite the first
      // sample and hide the repetition.
      EXPECT_FALSE(p.samples.count(line.substr(0, sp))) << "series twice: " << line;
      p.samples[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  return p;
}

// One scenario that mixes marked values with lists longer or shorter than the record keeps. The
// expectations in MarkedInvalidAndUnkeptValuesAreLeftOut follow from these exact numbers and list
// lengths, so the two must change together. It describes two DC units, and both tests that use it
// also pass "no_dc_number": "2".
const char kOddShapes[] = R"({
  "ac": {"channels": [{"a": "invalid", "b": 0, "c": 229.5, "f": "invalid:FF"}],
         "tail": ["invalid:FF", 0, 5.5]},
  "rectifier": {"group_value": "invalid", "modules": [
     {"value": "invalid", "user": [1, "invalid", 0, 4]},
     {"value": 3.25, "user": [1, 2, 3]}]},
  "dc": {"count_byte": true, "units": [
     {"voltage": "invalid", "current": 12.5, "m": [1, 2, 3, 4], "n": [1, "invalid:FF", 3], "p": ["invalid:FF", 0.5]},
     {"voltage": 47.5, "current": "invalid:7F", "m": [2.5], "p": [1, 2, 3, 4, 5, 6]}]}
})";

// ---- values ----

TEST(MetricsValues, TheScenarioValuesUnderTheirNames) {
  const Clock::time_point now = Clock::now();
  const auto rec = polled_record(norvtest::builtin("default"), 2);
  const Page p = parse(north::metrics_text(site_of({answering("unit1", rec, now)}, now)));
  struct Want {
    const char* series;
    double value;
  };
  const Want wants[] = {
      {R"(norv_ac_input_channels{device="unit1"})", 2},
      {R"(norv_ac_phase_voltage_volts{device="unit1",channel="1",phase="a"})", 230.1},
      {R"(norv_ac_phase_voltage_volts{device="unit1",channel="1",phase="c"})", 230.4},
      {R"(norv_ac_phase_voltage_volts{device="unit1",channel="2",phase="b"})", 230.6},
      {R"(norv_ac_frequency_hertz{device="unit1",channel="2"})", 50},
      {R"(norv_ac_tail_value{device="unit1",index="2"})", 11.9},
      {R"(norv_rectifier_modules{device="unit1"})", 6},
      {R"(norv_rectifier_output_voltage_volts{device="unit1"})", 53.5},
      {R"(norv_rectifier_module_current_amperes{device="unit1",module="1"})", 8.2},
      {R"(norv_rectifier_module_current_amperes{device="unit1",module="6"})", 8.3},
      {R"(norv_rectifier_output_current_amperes{device="unit1"})", 48.3},
      {R"(norv_rectifier_module_status_code{device="unit1",module="3",byte="1"})", 0},
      {R"(norv_dc_voltage_volts{device="unit1",dc_unit="1"})", 53.5},
      {R"(norv_dc_current_amperes{device="unit1",dc_unit="1"})", 45.6},
      {R"(norv_dc_battery_current_amperes{device="unit1",dc_unit="1",battery="2"})", 1.1},
      {R"(norv_dc_branch_current_amperes{device="unit1",dc_unit="1",branch="3"})", 15.6},
      {R"(norv_dc_user_value{device="unit1",dc_unit="1",index="1"})", 25},
  };
  // The tolerance leaves room for float rounding: values such as 230.1 have no exact float form,
  // and the output current is a total over six modules.
  for (const Want& w : wants) EXPECT_NEAR(p.value(w.series), w.value, 1e-4) << w.series;
  // Floats are written in their shortest form, not widened.
  EXPECT_EQ(p.samples.at(R"(norv_ac_phase_voltage_volts{device="unit1",channel="1",phase="a"})"), "230.1");
  // As many series as the unit reported, no more.
  EXPECT_EQ(p.count("norv_rectifier_module_current_amperes"), 6);
  // Two input channels with three phases each.
  EXPECT_EQ(p.count("norv_ac_phase_voltage_volts"), 6);
  EXPECT_EQ(p.count("norv_dc_battery_current_amperes"), 2);
  EXPECT_EQ(p.count("norv_dc_branch_current_amperes"), 3);
  EXPECT_EQ(p.count("norv_rectifier_module_user_value"), 0);  // the modules send none
  // One DC unit: nothing of a second one.
  EXPECT_EQ(p.count("norv_dc_voltage_volts", R"(dc_unit="2")"), 0);
}

TEST(MetricsValues, SecondDcUnitAndScenarioEvents) {
  const Clock::time_point now = Clock::now();
  const auto two = polled_record(norvtest::builtin("two-dc"), 1);
  // Round 5 of ac-outage: input 1 has lost its phases; round 4 of
  // module-faults: module 2 reports no current.
  const auto outage = polled_record(norvtest::builtin("ac-outage"), 5);
  const auto faults = polled_record(norvtest::builtin("module-faults"), 4);
  // Three separately polled records go on one page, where the device label alone tells their
  // series apart.
  const Page p = parse(north::metrics_text(site_of(
      {answering("two", two, now), answering("out", outage, now), answering("mod", faults, now)}, now)));
  EXPECT_NEAR(p.value(R"(norv_dc_voltage_volts{device="two",dc_unit="2"})"), 53.4, 1e-4);
  EXPECT_NEAR(p.value(R"(norv_dc_current_amperes{device="two",dc_unit="2"})"), 21.3, 1e-4);
  EXPECT_NEAR(p.value(R"(norv_dc_battery_current_amperes{device="two",dc_unit="2",battery="1"})"), 0.8, 1e-4);
  EXPECT_NEAR(p.value(R"(norv_dc_user_value{device="two",dc_unit="2",index="2"})"), 26.0, 1e-4);
  EXPECT_EQ(p.count("norv_dc_branch_current_amperes", R"(device="two",dc_unit="2")"), 2);
  // A phase without voltage is a reading of 0 V, not a missing value.
  EXPECT_EQ(p.value(R"(norv_ac_phase_voltage_volts{device="out",channel="1",phase="b"})"), 0);
  EXPECT_EQ(p.value(R"(norv_ac_frequency_hertz{device="out",channel="1"})"), 0);
  EXPECT_NEAR(p.value(R"(norv_ac_phase_voltage_volts{device="out",channel="2",phase="a"})"), 231.0, 1e-4);
  EXPECT_EQ(p.value(R"(norv_rectifier_module_current_amperes{device="mod",module="2"})"), 0);
  // A module that reads 0 A still counts as reported, so the total is given. Compare the "odd"
  // device below, where a module with a marked value leaves the page without a total.
  EXPECT_NEAR(p.value(R"(norv_rectifier_output_current_amperes{device="mod"})"), 40.4, 1e-4);
}

TEST(MetricsValues, MarkedInvalidAndUnkeptValuesAreLeftOut) {
  const Clock::time_point now = Clock::now();
  const auto rec = polled_record(norvtest::scenario_from(kOddShapes), 1, R"(, "no_dc_number": "2")");
  const Page p = parse(north::metrics_text(site_of({answering("odd", rec, now)}, now)));
  struct Case {
    const char* series;
    bool present;
    double value;  // when present
  };
  const Case cases[] = {
      // Phase voltages and frequency: the unit's marker was replaced by 0,
      // which the record cannot tell from a true 0 V; exported as read.
      {R"(norv_ac_phase_voltage_volts{device="odd",channel="1",phase="a"})", true, 0},
      {R"(norv_ac_phase_voltage_volts{device="odd",channel="1",phase="c"})", true, 229.5},
      {R"(norv_ac_frequency_hertz{device="odd",channel="1"})", true, 0},
      // Tail values: marked ones hold -0.1 and are left out.
      {R"(norv_ac_tail_value{device="odd",index="1"})", false, 0},
      {R"(norv_ac_tail_value{device="odd",index="2"})", true, 0},
      {R"(norv_ac_tail_value{device="odd",index="3"})", true, 5.5},
      // Stored as received: the marker itself is in the record.
      {R"(norv_rectifier_output_voltage_volts{device="odd"})", false, 0},
      {R"(norv_rectifier_module_current_amperes{device="odd",module="1"})", false, 0},
      {R"(norv_rectifier_module_current_amperes{device="odd",module="2"})", true, 3.25},
      // A total without module 1 would be wrong: none.
      {R"(norv_rectifier_output_current_amperes{device="odd"})", false, 0},
      // Module user values: kept only when the unit sends exactly four.
      {R"(norv_rectifier_module_user_value{device="odd",module="1",index="4"})", true, 4},
      {R"(norv_rectifier_module_user_value{device="odd",module="2",index="1"})", false, 0},
      {R"(norv_dc_voltage_volts{device="odd",dc_unit="1"})", false, 0},
      {R"(norv_dc_current_amperes{device="odd",dc_unit="1"})", true, 12.5},
      // Four battery values do not fit the record's three: none kept.
      {R"(norv_dc_battery_current_amperes{device="odd",dc_unit="1",battery="1"})", false, 0},
      {R"(norv_dc_branch_current_amperes{device="odd",dc_unit="1",branch="1"})", true, 1},
      {R"(norv_dc_branch_current_amperes{device="odd",dc_unit="1",branch="2"})", false, 0},
      {R"(norv_dc_branch_current_amperes{device="odd",dc_unit="1",branch="3"})", true, 3},
      {R"(norv_dc_user_value{device="odd",dc_unit="1",index="1"})", false, 0},
      {R"(norv_dc_user_value{device="odd",dc_unit="1",index="2"})", true, 0.5},
      {R"(norv_dc_voltage_volts{device="odd",dc_unit="2"})", true, 47.5},
      {R"(norv_dc_current_amperes{device="odd",dc_unit="2"})", false, 0},
      {R"(norv_dc_battery_current_amperes{device="odd",dc_unit="2",battery="1"})", true, 2.5},
      // Six user values do not fit the record's five: none read.
      {R"(norv_dc_user_value{device="odd",dc_unit="2",index="1"})", false, 0},
  };
  // Presence is compared first, and the value is looked up only for a series that exists. A
  // missing series therefore gives one failure and not a second one from value().
  for (const Case& c : cases) {
    EXPECT_EQ(p.has(c.series), c.present) << c.series;
    if (c.present && p.has(c.series)) {
      EXPECT_NEAR(p.value(c.series), c.value, 1e-6) << c.series;
    }
  }
  for (const auto& kv : p.samples) {
    EXPECT_EQ(kv.second.find("nan"), std::string::npos) << kv.first;
    EXPECT_EQ(kv.second.find("inf"), std::string::npos) << kv.first;
  }
}

// Bytes a unit or a cached image can put into fields copied as received.
TEST(MetricsValues, NonFiniteNumbersAreLeftOut) {
  const Clock::time_point now = Clock::now();
  // The record is filled directly, without a unit, so that it can hold bit patterns of the test's
  // choosing. It is value-initialised so that fields not set below hold no stray bytes.
  norv_538_Data_t r{};
  r.acDist.channel_count = 1;
  r.acChannel[0].a.set(std::nanf(""));
  r.acChannel[0].b.set(INFINITY);
  r.acChannel[0].c.set(-INFINITY);
  // A good value in the same channel as three bad ones: leaving out a phase must not take the
  // channel's frequency with it.
  r.acChannel[0].f.set(49.9f);
  r.dcDist.dc_v.set(std::nanf(""));
  // Negative but finite, so it must reach the page. A filter that dropped everything below zero
  // would lose it.
  r.dcDist.dc_i.set(-3.5f);
  r.rc_channel_count = 1;
  r.rc_common.set(54.0f);
  // The one module counted has no usable value. Its own series goes, and the total with it,
  // because a total of 0 would look like a reading. Array entry 0 is labelled module "1".
  r.rcChannel[0].value.set(INFINITY);
  std::array<unsigned char, kNorvRecordSize> img{};
  std::memcpy(img.data(), static_cast<const void*>(&r), img.size());
  const Page p = parse(north::metrics_text(site_of({answering("u", img, now)}, now)));
  EXPECT_EQ(p.count("norv_ac_phase_voltage_volts"), 0);
  EXPECT_NEAR(p.value(R"(norv_ac_frequency_hertz{device="u",channel="1"})"), 49.9, 1e-4);
  EXPECT_FALSE(p.has(R"(norv_dc_voltage_volts{device="u",dc_unit="1"})"));
  EXPECT_EQ(p.value(R"(norv_dc_current_amperes{device="u",dc_unit="1"})"), -3.5);
  // Compared exactly, as a float holds 54 and -3.5 without rounding. It cannot hold 49.9, hence
  // the tolerance further up.
  EXPECT_EQ(p.value(R"(norv_rectifier_output_voltage_volts{device="u"})"), 54.0);
  EXPECT_FALSE(p.has(R"(norv_rectifier_module_current_amperes{device="u",module="1"})"));
  EXPECT_FALSE(p.has(R"(norv_rectifier_output_current_amperes{device="u"})"));
}

// Counts beyond the record's entries: no series for entries that do not exist.
TEST(MetricsValues, CountsAboveTheRecordsEntries) {
  const Clock::time_point now = Clock::now();
  norv_538_Data_t r{};
  r.acDist.channel_count = 5;
  // The record has room for 2 channels and 40 modules, as the counts expected below show. Looping
  // up to the reported 5 and 45 would read past the arrays. The two count gauges still show the
  // numbers as reported.
  r.rc_channel_count = 45;
  // With 1 A in each entry the total equals the number of modules added up, so 40 shows that the
  // sum stops at the array's end as the per-module series do.
  for (auto& m : r.rcChannel) m.value.set(1.0f);
  std::array<unsigned char, kNorvRecordSize> img{};
  std::memcpy(img.data(), static_cast<const void*>(&r), img.size());
  const Page p = parse(north::metrics_text(site_of({answering("u", img, now)}, now)));
  EXPECT_EQ(p.value(R"(norv_ac_input_channels{device="u"})"), 5);
  EXPECT_EQ(p.value(R"(norv_rectifier_modules{device="u"})"), 45);
  EXPECT_EQ(p.count("norv_ac_frequency_hertz"), 2);
  EXPECT_EQ(p.count("norv_rectifier_module_current_amperes"), 40);
  EXPECT_EQ(p.value(R"(norv_rectifier_output_current_amperes{device="u"})"), 40);
}

// ---- per device: up, stale, health, alarms ----

TEST(MetricsDevice, UpStaleAndHealthState) {
  const Clock::time_point now = Clock::now();
  // Even an all-zero record gives an input channel count and a voltage for DC unit 1, so those two
  // series can serve below as the sign that a record was exported.
  const std::array<unsigned char, kNorvRecordSize> blank{};
  struct Case {
    const char* name;
    site::HealthState state;
    bool has_record;
    int age_s;
    bool from_cache;
    int up, stale;
    const char* state_text;
  };
  // A record is stale when it is older than max_age: 15 seconds is not yet stale, 16 is, and
  // having no record counts as stale. Up is a separate question. "silent" has a record of 5
  // seconds that is not stale, yet it is not up because its state is Stalled, and "cached" is not
  // up while Starting.
  const Case cases[] = {
      {"fresh", site::HealthState::Answering, true, 2, false, 1, 0, "answering"},
      {"edge", site::HealthState::Answering, true, 15, false, 1, 0, "answering"},
      {"old", site::HealthState::Stale, true, 16, false, 0, 1, "stale"},
      {"silent", site::HealthState::Stalled, true, 5, false, 0, 0, "stalled"},
      {"cached", site::HealthState::Starting, true, 3, true, 0, 0, "starting"},
      {"none", site::HealthState::Starting, false, 0, false, 0, 1, "starting"},
      {"lost", site::HealthState::LineLost, false, 0, false, 0, 1, "line lost"},
  };
  std::vector<site::DeviceView> devs;
  for (const Case& c : cases) {
    site::DeviceView d = answering(c.name, blank, now);
    d.health.state = c.state;
    d.has_record = c.has_record;
    d.from_cache = c.from_cache;
    // Set for devices without a record too, so for "none" and "lost" it is has_record, not an
    // unset time, that must keep the age off the page.
    d.record_time = now - std::chrono::seconds(c.age_s);
    devs.push_back(d);
  }
  const Page p = parse(north::metrics_text(site_of(devs, now)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dev = std::string("{device=\"") + c.name + "\"}";
    EXPECT_EQ(p.value("norv_up" + dev), c.up);
    EXPECT_EQ(p.value("norv_stale" + dev), c.stale);
    EXPECT_EQ(p.value("norv_record_from_cache" + dev), c.from_cache ? 1 : 0);
    // Each device has one series for each of the five states, not just the current one. The
    // closing quote in the fragment keeps a name from matching a longer name that starts the same
    // way.
    EXPECT_EQ(p.count("norv_health_state", std::string("device=\"") + c.name + "\""), 5);
    EXPECT_EQ(
        p.value(std::string("norv_health_state{device=\"") + c.name + "\",state=\"" + c.state_text + "\"}"),
        1);
    // Without a record: no age, no measurements.
    EXPECT_EQ(p.has("norv_record_age_seconds" + dev), c.has_record);
    EXPECT_EQ(p.has("norv_ac_input_channels" + dev), c.has_record);
    EXPECT_EQ(p.has("norv_dc_voltage_volts{device=\"" + std::string(c.name) + "\",dc_unit=\"1\"}"),
              c.has_record);
    if (c.has_record) {
      EXPECT_NEAR(p.value("norv_record_age_seconds" + dev), c.age_s, 0.01);
    }
  }
  // The loop above saw a 1 at the expected state. A sum of 1 over all states of "fresh" means that
  // the other four are 0.
  int sum = 0;
  for (const auto& kv : p.samples)
    if (kv.first.rfind("norv_health_state{device=\"fresh\"", 0) == 0) sum += std::stoi(kv.second);
  EXPECT_EQ(sum, 1);
}

TEST(MetricsDevice, HealthCountersAndTimes) {
  const Clock::time_point now = Clock::now();
  site::DeviceView d = answering("u", {}, now);
  // The counters all get different numbers, so two that were swapped on the page would show up.
  d.health.rounds = 12;
  d.health.commands = 40;
  d.health.answers = 37;
  d.health.timeouts = 3;
  d.health.bad_frames = 2;
  d.health.rtn_errors = 1;
  d.health.line_losses = 4;
  d.health.has_last_good = true;
  d.health.last_good = Clock::time_point(std::chrono::seconds(1767225600));
  d.health.round_period_s = 2.5;
  // Half a second past a whole one, 1767225601500 ms, so that a conversion which cuts to whole
  // seconds would be noticed.
  d.record_time = Clock::time_point(std::chrono::milliseconds(1767225601500LL));
  const Page p = parse(north::metrics_text(site_of({d}, now)));
  const std::pair<const char*, double> wants[] = {
      {"norv_rounds_total", 12},
      {"norv_commands_total", 40},
      {"norv_answers_total", 37},
      {"norv_timeouts_total", 3},
      {"norv_bad_frames_total", 2},
      {"norv_rtn_errors_total", 1},
      {"norv_line_losses_total", 4},
      {"norv_round_period_seconds", 2.5},
      {"norv_last_good_round_timestamp_seconds", 1767225600},
      {"norv_record_timestamp_seconds", 1767225601.5},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(p.value(std::string(w.first) + "{device=\"u\"}"), w.second) << w.first;
    // "_total" is six characters long. The length is tested first because size() is unsigned, and
    // subtracting 6 from a shorter name would wrap to a huge position.
    const bool counter = std::string(w.first).size() > 6 &&
                         std::string(w.first).compare(std::string(w.first).size() - 6, 6, "_total") == 0;
    EXPECT_EQ(p.types.at(w.first), counter ? "counter" : "gauge") << w.first;
  }
  // The text is checked as well as the number: 1.7672256015e+09 would parse to the same value but
  // is not the form wanted here.
  EXPECT_EQ(p.samples.at(R"(norv_record_timestamp_seconds{device="u"})"), "1767225601.5");
  EXPECT_EQ(
      p.value(R"(norv_device_info{device="u",line="sim-a",address="1",data_id="7",device_type="norv_538"})"),
      1);
  // No period before two rounds, no last round before one.
  d.health.round_period_s = 0;
  // The time in last_good stays set from before, so the flag alone must remove the series.
  d.health.has_last_good = false;
  const Page q = parse(north::metrics_text(site_of({d}, now)));
  EXPECT_FALSE(q.has(R"(norv_round_period_seconds{device="u"})"));
  EXPECT_FALSE(q.has(R"(norv_last_good_round_timestamp_seconds{device="u"})"));
}

// The key, signal id, number and level become labels, and together they make an alarm's series
// distinct. The value and both names are the same for each alarm built here and are not part of
// the labels the tests expect. The start time is given in whole seconds since the epoch.
site::ActiveAlarm alarm(const char* key, const char* id, unsigned number, int level, long long since) {
  site::ActiveAlarm a;
  a.key = key;
  a.signal_id = id;
  a.number = number;
  a.level = level;
  a.value = "0";
  a.name = "第1路交流输入-交流输入1停电";
  a.english = "AC input 1 power outage";
  a.since = Clock::time_point(std::chrono::seconds(since));
  return a;
}

TEST(MetricsDevice, OneGaugePerActiveAlarm) {
  const Clock::time_point now = Clock::now();
  site::DeviceView d = answering("u", {}, now);
  // The first two alarms share signal id and level and differ in key and number, so they must stay
  // two series.
  d.alarms = {alarm("p40_44_3", "419415001", 3, 1, 1767225600),
              alarm("PowerOff", "419415001", 100, 1, 1767225700),
              alarm("norvRC_0", "419430501", 16, 3, 1767225800),
              // The same alarm twice must not make a page with a repeated series.
              alarm("norvRC_0", "419430501", 16, 3, 1767225900)};
  site::DeviceView quiet = answering("v", {}, now);
  const Page p = parse(north::metrics_text(site_of({d, quiet}, now)));
  EXPECT_EQ(
      p.value(R"(norv_alarm_active{device="u",key="p40_44_3",signal_id="419415001",number="3",level="1"})"),
      1);
  EXPECT_EQ(
      p.value(R"(norv_alarm_active{device="u",key="PowerOff",signal_id="419415001",number="100",level="1"})"),
      1);
  // Of the two equal alarms the first one listed gives the start time, ending in 800 and not 900.
  EXPECT_EQ(
      p.value(
          R"(norv_alarm_since_timestamp_seconds{device="u",key="norvRC_0",signal_id="419430501",number="16",level="3"})"),
      1767225800);
  EXPECT_EQ(p.count("norv_alarm_active"), 3);
  EXPECT_EQ(p.count("norv_alarm_active", R"(device="v")"), 0);
  // This gauge counts the entries of the list, 4, while the repeated alarm leaves only 3 distinct
  // series above.
  EXPECT_EQ(p.value(R"(norv_active_alarms{device="u"})"), 4);
  EXPECT_EQ(p.value(R"(norv_active_alarms{device="v"})"), 0);
}

// ---- the page's form ----

TEST(MetricsForm, EachFamilyOnceWithHelpTypeAndItsSamplesTogether) {
  const Clock::time_point now = Clock::now();
  const auto rec = polled_record(norvtest::builtin("two-dc"), 1);
  site::DeviceView a = answering("a", rec, now);
  site::DeviceView b = answering("b", rec, now);
  a.alarms = {alarm("norvRC_0", "419430501", 16, 3, 1767225800)};
  b.alarms = {alarm("norvRC_1", "419431C01", 17, 4, 1767225800)};
  const Page p = parse(north::metrics_text(site_of({a, b}, now)));
  // Needed because two empty lists would be equal and pass the comparisons that follow.
  ASSERT_FALSE(p.help.empty());
  EXPECT_EQ(p.help, p.type);
  EXPECT_EQ(std::set<std::string>(p.help.begin(), p.help.end()).size(), p.help.size()) << "a family twice";
  // Every line after a family's TYPE up to the next HELP is one of its samples.
  std::string current;
  std::set<std::string> with_samples;
  for (const std::string& line : p.lines) {
    if (line.rfind("# HELP ", 0) == 0) {
      current = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.rfind("# ", 0) == 0) continue;
    ASSERT_FALSE(current.empty()) << line;
    // The name ends at the brace or, for a sample without labels, at the space before the value.
    // An empty line gives an empty name and so fails the comparison.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name, current) << line;
    EXPECT_EQ(name.rfind("norv_", 0), 0u) << line;
    with_samples.insert(name);
  }
  for (const auto& t : p.types) {
    const bool total = t.first.size() > 6 && t.first.compare(t.first.size() - 6, 6, "_total") == 0;
    EXPECT_EQ(t.second == "counter", total) << t.first;
  }
  // Both devices' samples of a family sit under the one HELP.
  EXPECT_EQ(p.count("norv_alarm_active"), 2);
  // Two devices with two DC units each.
  EXPECT_EQ(p.count("norv_dc_voltage_volts"), 4);
  // Shows that the loop really met samples and did not pass for lack of any.
  EXPECT_TRUE(with_samples.count("norv_dc_voltage_volts"));
}

TEST(MetricsForm, UserTextInLabelsIsEscaped) {
  const Clock::time_point now = Clock::now();
  site::DeviceView d = answering(
      "rack \"A\"\\1\nnew\xFF"
      "中",
      {}, now);
  d.alarms = {alarm("k\"ey", "id\\1", 1, 1, 0)};
  const std::string text = north::metrics_text(site_of({d}, now));
  // In the raw string the backslashes are literal, so \n here is the two characters the page must
  // show in place of a line feed. The three bytes after it are U+FFFD in UTF-8, which replaces
  // 0xFF, a byte that cannot occur in valid UTF-8.
  const std::string dev = R"(device="rack \"A\"\\1\nnew)"
                          "\xEF\xBF\xBD"
                          "中\"";
  EXPECT_NE(text.find("norv_up{" + dev + "} 1\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("norv_alarm_active{" + dev + R"(,key="k\"ey",signal_id="id\\1",number="1",level="1"} 1)"),
      std::string::npos);
  // No raw line feed inside a sample line: every line starts with a name or "#".
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) EXPECT_TRUE(line.rfind("norv_", 0) == 0 || line.rfind("# ", 0) == 0) << line;
}

TEST(MetricsForm, EscapingAndValueText) {
  using north::metrics::escape_help;
  using north::metrics::escape_label_value;
  using north::metrics::sample_value;
  // Malformed UTF-8 is replaced byte by byte, not once per sequence: the two-byte overlong form
  // gives two U+FFFD and the three-byte surrogate gives three. A tab and valid Chinese text pass
  // unchanged.
  const std::pair<std::string, std::string> labels[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"tab\there", "tab\there"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
      {"模块1", "模块1"},
  };
  for (const auto& c : labels) EXPECT_EQ(escape_label_value(c.first), c.second) << c.first;
  // In help text the double quote stays as it is, unlike in a label value, because help text is
  // not enclosed in quotes.
  EXPECT_EQ(escape_help("a\\b\nc\"d"), "a\\\\b\\nc\"d");
  // Non-finite numbers give an empty text, although the Prometheus format itself could express
  // them as NaN or Inf.
  EXPECT_EQ(sample_value(std::nanf("")), "");
  EXPECT_EQ(sample_value(static_cast<double>(INFINITY)), "");
  EXPECT_EQ(sample_value(-0.5f), "-0.5");
  EXPECT_EQ(sample_value(1767225601.5), "1767225601.5");
  EXPECT_EQ(sample_value(42LL), "42");
}

// promtool, the Prometheus project's own checker, on the page of a site
// with every built-in scenario, the odd shapes, alarms and a device
// without a record.
TEST(MetricsForm, PromtoolAcceptsThePage) {
  // Where promtool is missing the test is skipped and not failed, so a passing run does not by
  // itself show that promtool has seen the page.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const Clock::time_point now = Clock::now();
  std::vector<site::DeviceView> devs;
  for (const char* sc : {"default", "ac-outage", "module-faults", "two-dc", "forty-modules", "faulty-line"})
    devs.push_back(answering(sc, polled_record(norvtest::builtin(sc), 5), now));
  devs.push_back(answering(
      "odd", polled_record(norvtest::scenario_from(kOddShapes), 1, R"(, "no_dc_number": "2")"), now));
  // Index 1 is "ac-outage" by its place in the list above, so reordering that list moves the
  // alarms to another device.
  devs[1].alarms = {alarm("p40_44_3", "419415001", 4, 1, 1767225600),
                    alarm("PowerOff", "419415001", 100, 1, 1767225600)};
  site::DeviceView none = answering("none", {}, now);
  none.has_record = false;
  none.health.state = site::HealthState::LineLost;
  devs.push_back(none);
  const std::string text = north::metrics_text(site_of(devs, now));
  // A writable array and not a pointer to a literal, because mkstemp() puts the real file name in
  // place of the six X.
  char path[] = "/tmp/norv_metrics_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // popen() in read mode delivers only standard output, so error output is joined to it to have
  // promtool's messages in the failure text.
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) said += buf;
  // Closed only after the output has been read to its end, since promtool could otherwise block on
  // a full pipe. The result is a wait status, and 0 means a normal exit with code 0.
  const int status = ::pclose(out);
  ::unlink(path);
  EXPECT_EQ(status, 0) << said;
  // Checked besides the status, so a message that promtool prints despite a successful exit also
  // fails the test.
  EXPECT_EQ(said, "") << said;
}

}  // namespace
