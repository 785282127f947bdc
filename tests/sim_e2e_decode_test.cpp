// Both sides agree on the answer layouts: the simulator's answers, decoded by
// the device's own decoders and poll cycle, give back the scenario's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/norv_538.h"
#include "sim/unit.h"
#include "tests/support/device_rig.h"
#include "tests/support/sim_client.h"

namespace {

using norvsim::System;
using norvsim::Unit;
using norvsim::Value;

// Both parameterised suites below run once for each of these names, one through the decoders
// directly and one through the poll cycle. A name added here must be known to norvtest::builtin
// and is covered by both.
const char* const kScenarios[] = {"default", "ac-outage", "module-faults", "two-dc", "forty-modules",
                                  "faulty-line"};

// A scenario exercising the rarer shapes: invalid markers, user-defined
// counts the record does not keep, a switched-off module, one AC input and
// alarm-byte groups beyond the record's capacity.
const char kOddShapes[] = R"({
  "ac": {"channels": [{"a": "invalid", "b": 0, "f": "invalid:FF", "user": [1, 2], "run": [9, 9, 9],
                       "user_alarm": [1, 2, 3, 4, 5, 6, 7]}],
         "tail": ["invalid:FF", 0, 5.5], "switches": [1, 0, 1], "user_status": [1, 2, 3, 4],
         "tail_alarm": [7, 8, 9]},
  "rectifier": {"group_value": 54.1, "modules": [
     {"value": "invalid", "user": [1, "invalid", 0, 4], "status": [1, 0, 2], "user_status": [5, 6]},
     {"value": 3.25, "user": [1, 2, 3], "user_status": [], "alarm": 3, "user_alarm": [1, 1, 1, 1, 1]}]},
  "dc": {"count_byte": true, "units": [
     {"voltage": 48.25, "current": 12.5, "m": [1, 2, 3, 4], "n": [1, 2, 3, 4, 5, 6], "p": ["invalid:FF", 0],
      "alarm": 2, "alert_m": [1, 2, 3], "alert_p": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]},
     {"voltage": 47.5, "current": 1, "p": [1, 2, 3, 4, 5, 6]}]}
})";

// A marker is one non-zero byte repeated four times, such as FF FF FF FF. The first test keeps a
// real 0.0, whose four bytes are all zero, from being taken for a marker.
bool is_marker(const Value& v) { return v.b[0] != 0 && v.b[0] == v.b[1] && v.b[1] == v.b[2] && v.b[2] == v.b[3]; }

// What the record holds for a value: the substitute for a marked value, the
// value itself otherwise.
float stored(const Value& v, float substitute) { return is_marker(v) ? substitute : v.get(); }

// Compares as many bytes as want holds, so rec must be at least that long. Bytes of rec beyond
// that are not looked at, and an empty want passes.
void expect_bytes(const uint8_t* rec, const std::vector<uint8_t>& want, const char* what) {
  EXPECT_TRUE(std::equal(want.begin(), want.end(), rec)) << what;
}

// The record against the system after all eight answers have been decoded.
void check_record(const norv_538_Data_t& rec, const System& sys) {
  // A group that the scenario leaves out is skipped here and in decode_all; its part of the record
  // is then not checked at all.
  if (sys.ac.present) {
    const norvsim::AcGroup& ac = sys.ac;
    EXPECT_EQ(rec.acDist.channel_count, ac.channels.size());
    // The loop has no cap of its own, so a scenario must not have more AC channels than
    // rec.acChannel has elements.
    for (std::size_t k = 0; k < ac.channels.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "AC channel " << k);
      const norvsim::AcChannel& ch = ac.channels[k];
      const auto& e = rec.acChannel[k];
      EXPECT_FLOAT_EQ(e.a.get(), stored(ch.a, 0.0f));
      EXPECT_FLOAT_EQ(e.b.get(), stored(ch.b, 0.0f));
      EXPECT_FLOAT_EQ(e.c.get(), stored(ch.c, 0.0f));
      EXPECT_FLOAT_EQ(e.f.get(), stored(ch.f, 0.0f));
      // The received count is compared even when the values behind it are not kept. The two user
      // values in kOddShapes must still give a count of 2.
      EXPECT_EQ(e.p40_41_count, ch.user.size());
      expect_bytes(e.alarm, std::vector<uint8_t>(ch.alarm.begin(), ch.alarm.end()), "alarm");
      EXPECT_EQ(e.p40_44_count, ch.user_alarm.size());
      // The bytes are compared for a count of exactly 8. With the seven in kOddShapes the count
      // alone is checked here, and the shapes test checks that the array stayed zero.
      if (ch.user_alarm.size() == 8) expect_bytes(e.p40_44, ch.user_alarm, "p40_44");
    }
    // Marked values in the tail become -0.1 rather than the 0.0 used for the channels. The tail of
    // kOddShapes, a marker followed by 0 and 5.5, is expected as -0.1, 0 and 5.5.
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(rec.acDist.tail[i].get(), stored(ac.tail[i], -0.1f));
    EXPECT_EQ(rec.acDist.airlock_count, ac.switches.size());
    expect_bytes(rec.acDist.airlock, ac.switches, "airlock");
    EXPECT_EQ(rec.acDist.p40_43_count, ac.user_status.size());
    if (ac.user_status.size() == 3) expect_bytes(rec.acDist.p40_43, ac.user_status, "p40_43");
    expect_bytes(rec.acDist.tail_alarm, std::vector<uint8_t>(ac.tail_alarm.begin(), ac.tail_alarm.end()),
                 "tail_alarm");
  }
  if (sys.rc.present) {
    EXPECT_TRUE(norvsim::same(sys.rc.group_value, rec.rc_common));
    EXPECT_EQ(rec.rc_channel_count, sys.rc.modules.size());
    // The count above is compared in full, but entries are compared for the first 40 modules at
    // most, so a larger scenario does not index further into rcChannel.
    for (std::size_t j = 0; j < sys.rc.modules.size() && j < 40; ++j) {
      SCOPED_TRACE(testing::Message() << "module " << j);
      const norvsim::Module& m = sys.rc.modules[j];
      const auto& e = rec.rcChannel[j];
      // The module's value travels as received, marker or not; an off module reports 0.
      EXPECT_TRUE(norvsim::same(e.value, m.status[0] == 1 ? norvsim::value_of(0.0f) : m.value));
      EXPECT_EQ(e.p41_41_count, m.user.size());
      // Four user values are the one count whose values are compared. Module 0 of kOddShapes has
      // 1, a marker, 0 and 4, expected as 1, 0, 0 and 4; module 1 has three, so its count alone is
      // checked.
      if (m.user.size() == 4) {
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(e.p41_41[i].get(), stored(m.user[i], 0.0f));
      }
      expect_bytes(e.status, std::vector<uint8_t>(m.status.begin(), m.status.end()), "status");
      EXPECT_EQ(e.p41_43_count, m.user_status.size());
      if (m.user_status.size() == 1) {
        EXPECT_EQ(e.p41_43[0], m.user_status[0]);
      }
      EXPECT_EQ(e.alarm, m.alarm);
      EXPECT_EQ(e.p41_44_count, m.user_alarm.size());
      if (m.user_alarm.size() == 4) expect_bytes(e.p41_44, m.user_alarm, "p41_44");
    }
  }
  if (sys.dc.present) {
    for (std::size_t i = 0; i < sys.dc.units.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "DC unit " << i);
      const norvsim::DcUnit& u = sys.dc.units[i];
      // The first unit belongs in dcDist and any later one is compared with dcDist2, so a scenario
      // can usefully have two DC units at most.
      const norv_dc_t& d = i == 0 ? rec.dcDist : rec.dcDist2;
      EXPECT_TRUE(norvsim::same(d.dc_v, u.voltage));
      EXPECT_FLOAT_EQ(d.dc_i.get(), u.current.get());
      EXPECT_EQ(d.m_count, u.m.size());
      // The size limit is part of the loop condition, so a list that is too long is skipped whole
      // instead of having its first three values compared. The n and p loops work the same way
      // with limits of 6 and 5.
      for (std::size_t k = 0; k < u.m.size() && u.m.size() <= 3; ++k) EXPECT_TRUE(norvsim::same(d.m[k], u.m[k]));
      EXPECT_EQ(d.n_count, u.n.size());
      for (std::size_t k = 0; k < u.n.size() && u.n.size() <= 6; ++k) EXPECT_TRUE(norvsim::same(d.n[k], u.n[k]));
      EXPECT_EQ(d.p_count, u.p.size());
      for (std::size_t k = 0; k < u.p.size() && u.p.size() <= 5; ++k)
        EXPECT_FLOAT_EQ(d.p[k].get(), stored(u.p[k], -0.1f));
      EXPECT_EQ(d.alarm, u.alarm);
      EXPECT_EQ(d.alert_m_count, u.alert_m.size());
      // The count is expected in full while the bytes are compared up to 64. For alert_p the limit
      // is 13: the fifteen bytes in kOddShapes give a count of 15 and a comparison of the first
      // 13.
      expect_bytes(d.alert_m, std::vector<uint8_t>(u.alert_m.begin(), u.alert_m.begin() + std::min<std::size_t>(u.alert_m.size(), 64)), "alert_m");
      EXPECT_EQ(d.alert_p_count, u.alert_p.size());
      expect_bytes(d.alert_p, std::vector<uint8_t>(u.alert_p.begin(), u.alert_p.begin() + std::min<std::size_t>(u.alert_p.size(), 13)), "alert_p");
    }
  }
}

// The INFO of the unit's answer to a poll command (RTN 0 expected).
std::vector<unsigned char> info_of(Unit& u, unsigned char cid1, unsigned char cid2) {
  // The rectifier group (0x41) is asked with an empty INFO; the AC and DC groups get a single byte
  // of 1.
  const norvtest::Answer a = norvtest::ask(u, cid1, cid2, cid1 == 0x41 ? std::vector<unsigned char>{}
                                                                       : std::vector<unsigned char>{1});
  // These are EXPECT checks because an ASSERT cannot be used in a function that returns a value.
  // After a failure the caller still receives whatever INFO there was.
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.frame.cid2, 0);
  return a.frame.info;
}

// Feeds all eight answers to the decoders, each handed its part of the INFO
// as the poll cycle does, and checks that each consumed exactly its part.
void decode_all(norv_538& dev, Unit& u) {
  const System& sys = u.system();
  if (sys.ac.present) {
    for (unsigned char cid2 : {0x41, 0x43, 0x44}) {
      SCOPED_TRACE(testing::Message() << "AC 0x" << std::hex << int(cid2));
      const std::vector<unsigned char> in = info_of(u, 0x40, cid2);
      // The AC decoders are handed the INFO without its first byte. With an INFO of 10 bytes the
      // decoder gets 9 and has to return 9.
      const int len = static_cast<int>(in.size()) - 1;
      const int r = cid2 == 0x41 ? dev.parse40_41(in.data() + 1, len)
                  : cid2 == 0x43 ? dev.parse40_43(in.data() + 1, len)
                                 : dev.parse40_44(in.data() + 1, len);
      // A switch-status count above 8 is refused; everything else is read whole.
      EXPECT_EQ(r, cid2 == 0x43 && sys.ac.switches.size() > 8 ? -1 : len);
    }
  }
  if (sys.rc.present) {
    for (unsigned char cid2 : {0x41, 0x43, 0x44}) {
      SCOPED_TRACE(testing::Message() << "rectifier 0x" << std::hex << int(cid2));
      const std::vector<unsigned char> in = info_of(u, 0x41, cid2);
      // Rectifier answers go to the decoder whole, with no leading byte taken off as for AC and
      // DC.
      const int len = static_cast<int>(in.size());
      const int r = cid2 == 0x41 ? dev.parse41_41(in.data(), len)
                  : cid2 == 0x43 ? dev.parse41_43(in.data(), len)
                                 : dev.parse41_44(in.data(), len);
      EXPECT_EQ(r, len);
    }
  }
  if (sys.dc.present) {
    for (unsigned char cid2 : {0x41, 0x44}) {
      SCOPED_TRACE(testing::Message() << "DC 0x" << std::hex << int(cid2));
      const std::vector<unsigned char> in = info_of(u, 0x42, cid2);
      const bool analog = cid2 == 0x41;
      // Without a count byte just the first INFO byte is dropped, and the rest must be consumed as
      // a single unit.
      if (!sys.dc.count_byte) {
        const int len = static_cast<int>(in.size()) - 1;
        EXPECT_EQ(analog ? dev.parse42_41(in.data() + 1, len) : dev.parse42_44(in.data() + 1, len), len);
        continue;
      }
      // Two bytes must be there before in[1] is read and 2 is taken off the length. A failed
      // ASSERT leaves decode_all but not the calling test, which goes on to check_record.
      ASSERT_GE(in.size(), 2u);
      EXPECT_EQ(in[1], sys.dc.units.size());
      const int len = static_cast<int>(in.size()) - 2;
      const unsigned char* p = in.data() + 2;
      const int r = analog ? dev.parse42_41(p, len) : dev.parse42_44(p, len);
      // The result is used as the offset of the second unit, so an error or an empty read has to
      // stop here.
      ASSERT_GT(r, 0);
      if (sys.dc.units.size() < 2) {
        EXPECT_EQ(r, len);
        continue;
      }
      // The second unit starts where the first decoder stopped. If 60 bytes are left after the
      // count and the first unit takes 35, the second decoder gets 25 and must return 25.
      const int r2 = analog ? dev.parse42_41_2(p + r, len - r) : dev.parse42_44_2(p + r, len - r);
      EXPECT_EQ(r2, len - r);
    }
  }
}

class DecodeScenario : public ::testing::TestWithParam<const char*> {};

TEST_P(DecodeScenario, DecodersGiveBackTheScenario) {
  norvtest::StdoutCapture quiet;
  norvsim::Scenario sc = norvtest::builtin(GetParam());
  sc.faults.clear();  // the line faults are not what this checks
  Unit u(sc);
  // One device serves all rounds, so its record carries over. A field that a decoder fails to
  // overwrite shows up as soon as the scenario changes its value.
  norv_538 dev;
  // Every round, so the events of the scenario pass by too.
  for (int round = 1; round <= 15; ++round) {
    SCOPED_TRACE(round);
    decode_all(dev, u);
    check_record(dev.record, u.system());
  }
}

INSTANTIATE_TEST_SUITE_P(Builtin, DecodeScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           // GoogleTest accepts letters, digits and underscores in parameter
                           // names, so "ac-outage" has to become "ac_outage".
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(DecodeShapes, MarkersAndCountsBeyondTheRecord) {
  norvtest::StdoutCapture quiet;
  Unit u(norvtest::scenario_from(kOddShapes));
  norv_538 dev;
  decode_all(dev, u);
  const norv_538_Data_t& rec = dev.record;
  check_record(rec, u.system());
  // The counts the record does not keep leave their arrays alone.
  EXPECT_EQ(rec.acChannel[0].p40_44[0], 0);
  EXPECT_EQ(rec.acDist.p40_43[0], 0);
  // Module 1 has three user values starting with 1, so a 0 here shows that none of them was
  // stored.
  EXPECT_EQ(rec.rcChannel[1].p41_41[0].get(), 0.0f);
  EXPECT_EQ(rec.rcChannel[1].p41_44[0], 0);
  EXPECT_EQ(rec.dcDist.m[0].get(), 0.0f);  // M = 4 > 3: stepped over
  EXPECT_EQ(rec.dcDist.alert_p_count, 15);
  EXPECT_EQ(rec.dcDist2.p_count, 6);  // P = 6 > 5: p not read
  EXPECT_EQ(rec.dcDist2.p[0].get(), 0.0f);
}

// ---- the device's own poll cycle against the simulated unit ----

// Runs one poll round of the device against the unit; returns the commands
// the device sent.
std::vector<std::pair<int, int>> poll_round(norvtest::DeviceRig& rig, Unit& unit) {
  std::vector<std::pair<int, int>> cmds;
  // Moving the last round ten seconds into the past makes a new round due at once, so the test
  // need not wait for the interval.
  rig.dev().last_round_time = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(10);
  if (!rig.dev().RefreshStatus()) {
    ADD_FAILURE() << "the device did not start a round";
    return cmds;
  }
  // The limit ends the loop if the device keeps sending. Normally it ends earlier, when a pass
  // finds no new frame.
  for (int i = 0; i < 20; ++i) {
    const std::vector<yd1363::Frame> sent = rig.sent();
    if (sent.empty()) break;
    for (const yd1363::Frame& f : sent) {
      cmds.emplace_back(f.cid1, f.cid2);
      // The unit takes a parse result rather than a bare frame, so one is filled in by hand around
      // the frame the device sent.
      yd1363::ParseResult r;
      r.header_ok = true;
      r.frame = f;
      // Feeding the answer back lets the device move on to its next command, which the next pass
      // of the outer loop picks up.
      rig.feed(unit.handle(r, 0).joined());
    }
  }
  return cmds;
}

class PollScenario : public ::testing::TestWithParam<const char*> {};

TEST_P(PollScenario, DeviceRoundsFillTheRecordFromTheUnit) {
  norvtest::StdoutCapture quiet;
  norvsim::Scenario sc = norvtest::builtin(GetParam());
  sc.faults.clear();
  Unit unit(sc);
  norvtest::DeviceRig rig;
  // Both groups are switched on in the settings; the eight commands expected in the first round
  // include those for AC and DC.
  ASSERT_TRUE(rig.init(R"({"appSetting": {"has_ac": "1", "has_dc": "1"}})"));
  for (int round = 1; round <= 15; ++round) {
    SCOPED_TRACE(round);
    const auto cmds = poll_round(rig, unit);
    EXPECT_EQ(rig.dev().cmd_state, 10);
    EXPECT_TRUE(rig.dev().data_valid);
    if (round == 1) {
      // Eight is three commands for AC, three for the rectifiers and two for DC, the same set that
      // decode_all asks for.
      EXPECT_EQ(cmds.size(), 8u);  // the first round reads everything
    }
    if (round == 2) {
      EXPECT_EQ(cmds.size(), 3u);  // nothing changed: analog values only
    }
    // From round 3 on the number of commands is left open, since scenario events can call for
    // further reads. The record must match the unit after every round all the same.
    check_record(rig.dev().record, unit.system());
  }
}

INSTANTIATE_TEST_SUITE_P(Builtin, PollScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// The status alarms follow the scenario's events through the whole chain.
TEST(PollEvents, OutageAndModuleFaultsReachTheAlarmRules) {
  struct Watch {
    const char* scenario;
    const char* key;
    const char* name;
    // Both ends are included: for the 4 to 8 of the first watch the flag must be false in round 3,
    // true from 4 to 8 and false again in 9.
    int from, to;  // rounds in which the outcome is true
  };
  const Watch watches[] = {
      {"ac-outage", "p40_44_3", "第1路交流输入-交流输入1停电", 4, 8},
      {"module-faults", "norvRC_0", "模块2模块故障告警状态", 3, 9},
      {"module-faults", "norvRC_3", "模块5整流模块通信状态告警", 6, 12},
  };
  for (const Watch& w : watches) {
    SCOPED_TRACE(w.name);
    norvtest::StdoutCapture quiet;
    // Each watch gets its own unit and device, so rounds count from 1 again and no alarm state
    // comes from the watch before.
    Unit unit(norvtest::builtin(w.scenario));
    norvtest::DeviceRig rig;
    ASSERT_TRUE(rig.init(R"({"appSetting": {"has_ac": "1", "has_dc": "1"}})"));
    // Fourteen rounds go past the latest end, 12, so the return to false is checked for every
    // watch.
    for (int round = 1; round <= 14; ++round) {
      // Emptying the sink first limits the count below to the calls of this round.
      rig.sink.clear();
      poll_round(rig, unit);
      int seen = 0;
      for (const norvtest::SinkCall& c : rig.sink.of({"CheckThresholdBool"})) {
        if (c.key != w.key || c.name != w.name) continue;
        ++seen;
        EXPECT_EQ(c.flag, round >= w.from && round <= w.to) << "round " << round;
      }
      // Exactly one call is required because the flag check above sits inside the loop: if the
      // rule were not evaluated at all, that check would not run and nothing else would fail.
      EXPECT_EQ(seen, 1) << "round " << round;
    }
  }
}

}  // namespace
