// The simulated unit's state over time: data flags, the round counter,
// events by round and by time, and the controls that change the state.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/unit.h"
#include "tests/support/answer_builder.h"
#include "tests/support/sim_client.h"

namespace {

using norvsim::Unit;
using norvtest::ask;
using norvtest::builtin;
using norvtest::f32_at;
using norvtest::scenario_from;

// The data flag of the answer to a command (-1 if there is no good answer).
int flag_of(Unit& u, unsigned char cid1, unsigned char cid2, std::vector<unsigned char> data = {}) {
  const norvtest::Answer a = ask(u, cid1, cid2, data);
  if (!a.ok || a.frame.cid2 != 0 || a.frame.info.empty()) return -1;
  return a.frame.info[0];
}

TEST(DataFlags, EverythingCountsAsChangedAtStartUp) {
  Unit u(builtin("default"));
  EXPECT_EQ(flag_of(u, 0x40, 0x41, {1}), 0x11);
  EXPECT_EQ(flag_of(u, 0x41, 0x41), 0x11);
  EXPECT_EQ(flag_of(u, 0x42, 0x41), 0x01);  // the DC group has no switch status
}

// Reading a group's status answer clears 0x10, its alarm answer 0x01; the
// answer carries the flag as it stands after that read.
TEST(DataFlags, ReadingStatusAndAlarmClearsTheirBits) {
  struct Step {
    unsigned char cid1, cid2;
    int flag;
  };
  const Step steps[] = {
      {0x40, 0x43, 0x01}, {0x40, 0x41, 0x01}, {0x40, 0x44, 0x00}, {0x40, 0x41, 0x00},
      {0x41, 0x44, 0x10}, {0x41, 0x41, 0x10}, {0x41, 0x43, 0x00}, {0x41, 0x41, 0x00},
      {0x42, 0x41, 0x01}, {0x42, 0x44, 0x00}, {0x42, 0x41, 0x00},
  };
  Unit u(builtin("default"));
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << int(s.cid1) << " " << int(s.cid2));
    EXPECT_EQ(flag_of(u, s.cid1, s.cid2), s.flag);
  }
}

// A scenario whose changes at rounds 2, 3 and 4 touch an alarm byte, a status
// byte and an analog value of each group.
const char kChanges[] = R"({
  "ac": {"channels": [{}], "switches": [0]},
  "rectifier": {"modules": [{}, {}]},
  "dc": {"units": [{"alert_m": [0, 0]}]},
  "events": [
    {"round": 2, "set": {"ac.channels[0].user_alarm[3]": "0xE1", "rectifier.modules[1].alarm": 1,
                         "dc.units[0].alert_m[1]": 1}},
    {"round": 3, "set": {"ac.switches[0]": 1, "rectifier.modules[0].status[1]": 1}},
    {"round": 4, "set": {"ac.channels[0].a": 0, "rectifier.modules[0].value": 3, "dc.units[0].voltage": 47}}
  ]})";

// One quiet round: read everything so all bits are clear, then poll the
// analog values. Returns the three analog flags.
std::vector<int> round_flags(Unit& u) {
  std::vector<int> f;
  f.push_back(flag_of(u, 0x40, 0x41, {1}));
  f.push_back(flag_of(u, 0x41, 0x41));
  f.push_back(flag_of(u, 0x42, 0x41));
  for (auto c : {std::pair<int, int>{0x40, 0x43}, {0x40, 0x44}, {0x41, 0x43}, {0x41, 0x44}, {0x42, 0x44}})
    flag_of(u, static_cast<unsigned char>(c.first), static_cast<unsigned char>(c.second));
  return f;
}

TEST(DataFlags, FollowStateChanges) {
  Unit u(scenario_from(kChanges));
  EXPECT_EQ(round_flags(u), (std::vector<int>{0x11, 0x11, 0x01}));  // round 1: start-up
  EXPECT_EQ(round_flags(u), (std::vector<int>{0x01, 0x01, 0x01}));  // round 2: alarms
  EXPECT_EQ(round_flags(u), (std::vector<int>{0x10, 0x10, 0x00}));  // round 3: status
  EXPECT_EQ(round_flags(u), (std::vector<int>{0x00, 0x00, 0x00}));  // round 4: analog only
  EXPECT_EQ(round_flags(u), (std::vector<int>{0x00, 0x00, 0x00}));  // round 5: nothing
}

TEST(DataFlags, AnalogReadsAndControlAcksDoNotClearBits) {
  Unit u(builtin("default"));
  flag_of(u, 0x41, 0x41);
  flag_of(u, 0x41, 0x4E, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(flag_of(u, 0x41, 0x41), 0x11);
}

TEST(RoundCounter, CountsAcAnalogOrElseRectifierAnalog) {
  Unit u(builtin("default"));
  EXPECT_EQ(u.round(), 0);
  ask(u, 0x40, 0x41, {1});
  ask(u, 0x41, 0x41);
  ask(u, 0x42, 0x41);
  EXPECT_EQ(u.round(), 1);
  ask(u, 0x40, 0x41, {1});
  EXPECT_EQ(u.round(), 2);
  // A host that does not poll the AC group: each rectifier analog is a round.
  ask(u, 0x41, 0x41);
  ask(u, 0x41, 0x41);
  ask(u, 0x41, 0x41);
  EXPECT_EQ(u.round(), 4);
  // Refused commands do not count.
  ask(u, 0x40, 0x41, {7});
  EXPECT_EQ(u.round(), 4);
}

// ac-outage: AC input 1 is out from round 4 to round 8.
TEST(Events, AcOutageFollowsTheRounds) {
  Unit u(builtin("ac-outage"));
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    const norvtest::Answer analog = ask(u, 0x40, 0x41, {1});
    ASSERT_TRUE(analog.ok);
    const std::vector<unsigned char>& in = analog.frame.info;
    ASSERT_GE(in.size(), 19u);
    const bool out = round >= 4 && round < 9;
    // Channel 1 phase A at INFO offset 2 (after flag and channel count).
    EXPECT_FLOAT_EQ(f32_at(&in[2]), out ? 0.0f : 230.1f);
    EXPECT_FLOAT_EQ(f32_at(&in[2 + 17]), 231.0f);  // channel 2 phase A unchanged
    // The alarm bit is up in the rounds where the outage starts and ends.
    const bool changed = round == 1 || round == 4 || round == 9;
    EXPECT_EQ((in[0] & 0x01) != 0, changed);
    if (changed) {
      const norvtest::Answer alarm = ask(u, 0x40, 0x44, {1});
      ASSERT_TRUE(alarm.ok);
      // flag, count, channel 1: 4 alarm bytes, X = 2, 2 bytes, U = 8, user bytes.
      const std::vector<unsigned char>& al = alarm.frame.info;
      ASSERT_GE(al.size(), 18u);
      EXPECT_EQ(al[6], 2);
      EXPECT_EQ(al[9], 8);
      EXPECT_EQ(al[10 + 3], out ? 0xE1 : 0x00);
      EXPECT_EQ(al[2], out ? 1 : 0);
    }
    if (round == 1) ask(u, 0x40, 0x43, {1});
  }
}

TEST(Events, TimeEventsApplyWhenDue) {
  Unit u(scenario_from(R"({"rectifier": {"modules": [{"value": 5}]},
    "events": [{"time_s": 0, "set": {"rectifier.group_value": 54.0}},
               {"time_s": 5, "note": "module fails", "set": {"rectifier.modules[0].value": "invalid",
                                                             "rectifier.modules[0].alarm": 1}}]})"));
  // Events due at second 0 are in place before the first command.
  const norvtest::Answer first = ask(u, 0x41, 0x41, {}, 1.0);
  ASSERT_TRUE(first.ok);
  EXPECT_FLOAT_EQ(f32_at(&first.frame.info[1]), 54.0f);
  EXPECT_FLOAT_EQ(f32_at(&first.frame.info[6]), 5.0f);
  ask(u, 0x41, 0x44, {}, 1.0);
  u.tick(4.9);
  EXPECT_FLOAT_EQ(f32_at(&ask(u, 0x41, 0x41, {}, 4.9).frame.info[6]), 5.0f);
  u.tick(5.0);
  const norvtest::Answer later = ask(u, 0x41, 0x41, {}, 5.0);
  ASSERT_TRUE(later.ok);
  const unsigned char marker[4] = {0x20, 0x20, 0x20, 0x20};
  EXPECT_EQ(std::memcmp(&later.frame.info[6], marker, 4), 0);
  EXPECT_EQ(later.frame.info[0] & 0x01, 0x01);
}

// Controls: acknowledged with the data flag alone, applied to the state, or
// refused with RTN 0x05 (wrong length) / 0x06 (data the unit rejects).
TEST(Controls, AcknowledgeApplyOrRefuse) {
  struct Case {
    const char* name;
    unsigned char cid1, cid2;
    std::vector<unsigned char> data;
    int rtn;
  };
  const Case cases[] = {
      {"raw rectifier command", 0x41, 0x4E, {1, 2, 3, 4, 5, 6, 7}, 0},
      {"raw rectifier command of 6 bytes", 0x41, 0x4E, {1, 2, 3, 4, 5, 6}, 0x05},
      {"raw rectifier command of 8 bytes", 0x41, 0x4E, {1, 2, 3, 4, 5, 6, 7, 8}, 0x05},
      {"module 3 on", 0x41, 0x45, {0xE5, 3}, 0},
      {"module 4: beyond the argument range", 0x41, 0x45, {0xE6, 4}, 0x06},
      {"module 0", 0x41, 0x45, {0xE6, 0}, 0x06},
      {"equalise charge", 0x41, 0x45, {0x10, 2}, 0},
      {"unknown command byte", 0x41, 0x45, {0x20, 2}, 0x06},
      {"DC parameter 0xDB 54.2", 0x42, 0x48, {0xDB, 0xCD, 0xCC, 0x58, 0x42}, 0},
      {"DC parameter 0xDA", 0x42, 0x48, {0xDA, 0, 0, 0x56, 0x42}, 0x06},
      {"DC parameter NaN", 0x42, 0x48, {0xDC, 0, 0, 0xC0, 0x7F}, 0x06},
      {"DC parameter of 4 bytes", 0x42, 0x48, {0xDC, 0, 0, 0x56}, 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unit u(builtin("default"));
    const norvtest::Answer a = ask(u, c.cid1, c.cid2, c.data);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.frame.cid2, c.rtn);
    EXPECT_EQ(a.frame.info.size(), c.rtn == 0 ? 1u : 0u);
    EXPECT_EQ(u.controls().size(), c.rtn == 0 ? 1u : 0u);
  }
}

TEST(Controls, ModuleOffAndOnChangeStatusAndCurrent) {
  Unit u(builtin("default"));
  // Clear the start-up bits of the rectifier group.
  ask(u, 0x41, 0x43);
  ask(u, 0x41, 0x44);
  ASSERT_EQ(ask(u, 0x41, 0x45, {0xE6, 2}).frame.cid2, 0);
  EXPECT_EQ(u.system().rc.modules[1].status[0], 1);
  const norvtest::Answer off = ask(u, 0x41, 0x41);
  EXPECT_EQ(off.frame.info[0], 0x10);
  // Module 2's block: flag, group value (4), N, then blocks of 5 bytes.
  EXPECT_FLOAT_EQ(f32_at(&off.frame.info[6 + 5]), 0.0f);
  const norvtest::Answer status = ask(u, 0x41, 0x43);
  EXPECT_EQ(status.frame.info[2 + 5], 1);  // module 2's first status byte (blocks of 3 + 1 + 1)
  ASSERT_EQ(ask(u, 0x41, 0x45, {0xE5, 2}).frame.cid2, 0);
  const norvtest::Answer on = ask(u, 0x41, 0x41);
  EXPECT_EQ(on.frame.info[0], 0x10);
  EXPECT_FLOAT_EQ(f32_at(&on.frame.info[6 + 5]), 7.9f);
}

TEST(Controls, ChargeModeAppliesToEveryModule) {
  Unit u(builtin("default"));
  ASSERT_EQ(ask(u, 0x41, 0x45, {0x10, 2}).frame.cid2, 0);
  for (const norvsim::Module& m : u.system().rc.modules) EXPECT_EQ(m.status[2], 1);
  ASSERT_EQ(ask(u, 0x41, 0x45, {0x1F, 2}).frame.cid2, 0);
  for (const norvsim::Module& m : u.system().rc.modules) EXPECT_EQ(m.status[2], 0);
}

TEST(Controls, DcParameterIsKept) {
  Unit u(builtin("default"));
  float v = 0;
  EXPECT_FALSE(u.dc_param(0xDC, v));
  ASSERT_EQ(ask(u, 0x42, 0x48, {0xDC, 0x00, 0x00, 0x56, 0x42}).frame.cid2, 0);
  ASSERT_TRUE(u.dc_param(0xDC, v));
  EXPECT_FLOAT_EQ(v, 53.5f);
  EXPECT_FALSE(u.dc_param(0xDB, v));
  ASSERT_EQ(ask(u, 0x42, 0x48, {0xDC, 0xCD, 0xCC, 0x58, 0x42}).frame.cid2, 0);
  ASSERT_TRUE(u.dc_param(0xDC, v));
  EXPECT_FLOAT_EQ(v, 54.2f);
}

}  // namespace
