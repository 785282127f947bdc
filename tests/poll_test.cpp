// The poll cycle through the in-memory line with real frames: which commands
// a round sends and in which order, how the data flags steer it, status and
// alarm answers lost on the line, the DC answer layout, the two-second gate,
// rejected and short answers, and answers that arrive outside the poll
// states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "tests/support/answers.h"
#include "tests/support/device_rig.h"

namespace {

using namespace norvtest;
namespace pt = boost::posix_time;

using Cmd = std::pair<int, int>;
const Cmd kAcAnalog{0x40, 0x41}, kAcStatus{0x40, 0x43}, kAcAlarm{0x40, 0x44};
const Cmd kRcAnalog{0x41, 0x41}, kRcStatus{0x41, 0x43}, kRcAlarm{0x41, 0x44};
const Cmd kDcAnalog{0x42, 0x41}, kDcAlarm{0x42, 0x44};

std::string text_of(const std::vector<Cmd>& cmds) {
  std::string s;
  for (const Cmd& c : cmds) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "(%02X,%02X) ", c.first, c.second);
    s += buf;
  }
  return s;
}

struct SentCmd {
  Cmd cmd;
  std::vector<unsigned char> info;
};

// Plays the unit: answers each command the device writes with unit(command)
// until the device writes no further command. One command at a time.
std::vector<SentCmd> play(DeviceRig& rig, const std::function<Bytes(const Cmd&)>& unit) {
  std::vector<SentCmd> out;
  for (int i = 0; i < 20; ++i) {
    const std::vector<yd1363::Frame> frames = rig.sent();
    if (frames.empty()) break;
    EXPECT_EQ(frames.size(), 1u) << "more than one command in flight";
    const yd1363::Frame& f = frames.back();
    out.push_back({{f.cid1, f.cid2}, f.info});
    EXPECT_EQ(rig.answer(f.cid1, unit(out.back().cmd)), 1);
  }
  return out;
}

std::vector<Cmd> cmds_of(const std::vector<SentCmd>& sent) {
  std::vector<Cmd> out;
  for (const SentCmd& s : sent) out.push_back(s.cmd);
  return out;
}

std::vector<Cmd> cmds_of(const std::vector<yd1363::Frame>& frames) {
  std::vector<Cmd> out;
  for (const yd1363::Frame& f : frames) out.emplace_back(f.cid1, f.cid2);
  return out;
}

// Puts the device in a poll state with a command in flight, as if it had
// just sent that state's command.
// The device in a state with a command of group cid1 in flight (the
// transport takes only an answer of the command's group).
void in_state(DeviceRig& rig, int state, unsigned char cid1 = 0x41) {
  rig.dev().cmd_state = state;
  rig.dev().write_pmbus_cmd(cid1, 0x41);
  rig.sent();
  rig.sink.clear();
}

std::vector<unsigned char> bytes_of(const norv_dc_t& dc) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&dc);
  return std::vector<unsigned char>(p, p + sizeof dc);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Command sequences

// The data flag each answer carries.
struct Flags {
  unsigned ac = 0, ac_status = 0, ac_alarm = 0;
  unsigned rc = 0, rc_status = 0, rc_alarm = 0;
  unsigned dc = 0, dc_alarm = 0;

  unsigned of(const Cmd& c) const {
    if (c == kAcAnalog) return ac;
    if (c == kAcStatus) return ac_status;
    if (c == kAcAlarm) return ac_alarm;
    if (c == kRcAnalog) return rc;
    if (c == kRcStatus) return rc_status;
    if (c == kRcAlarm) return rc_alarm;
    if (c == kDcAnalog) return dc;
    return dc_alarm;
  }
};

Flags ac_flags(unsigned ac, unsigned ac_status = 0) {
  Flags f;
  f.ac = ac;
  f.ac_status = ac_status;
  return f;
}
Flags rc_flags(unsigned rc, unsigned rc_status = 0) {
  Flags f;
  f.rc = rc;
  f.rc_status = rc_status;
  return f;
}
Flags dc_flags(unsigned dc) {
  Flags f;
  f.dc = dc;
  return f;
}
Flags all_flags(unsigned v) {
  Flags f;
  f.ac = f.ac_status = f.ac_alarm = f.rc = f.rc_status = f.rc_alarm = f.dc = f.dc_alarm = v;
  return f;
}

struct SeqCase {
  const char* name;
  bool has_ac, has_dc, valid;
  Flags flags;
  std::vector<Cmd> expected;
};

const std::vector<SeqCase> kSeqCases = {
    // Until a round has completed every status and alarm command is sent.
    {"first_round", true, true, false, Flags{},
     {kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kRcStatus, kRcAlarm, kDcAnalog, kDcAlarm}},
    {"first_round_every_flag_set", true, true, false, all_flags(0xFF),
     {kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kRcStatus, kRcAlarm, kDcAnalog, kDcAlarm}},
    {"first_round_without_ac", false, true, false, Flags{},
     {kRcAnalog, kRcStatus, kRcAlarm, kDcAnalog, kDcAlarm}},
    {"first_round_without_dc", true, false, false, Flags{},
     {kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kRcStatus, kRcAlarm}},
    {"first_round_rectifiers_only", false, false, false, Flags{},
     {kRcAnalog, kRcStatus, kRcAlarm}},
    // Quiet rounds: analog values only.
    {"quiet", true, true, true, Flags{}, {kAcAnalog, kRcAnalog, kDcAnalog}},
    {"quiet_without_ac", false, true, true, Flags{}, {kRcAnalog, kDcAnalog}},
    {"quiet_without_dc", true, false, true, Flags{}, {kAcAnalog, kRcAnalog}},
    {"quiet_rectifiers_only", false, false, true, Flags{}, {kRcAnalog}},
    {"other_flag_bits_ignored", true, true, true, all_flags(0xEE),
     {kAcAnalog, kRcAnalog, kDcAnalog}},
    // AC group: the analog flag asks for status and alarms; after the status
    // answer its own flag decides on the alarms.
    {"ac_alarm_flag", true, true, true, ac_flags(0x01),
     {kAcAnalog, kAcAlarm, kRcAnalog, kDcAnalog}},
    {"ac_status_flag", true, true, true, ac_flags(0x10),
     {kAcAnalog, kAcStatus, kRcAnalog, kDcAnalog}},
    {"ac_status_flag_then_status_alarm_flag", true, true, true, ac_flags(0x10, 0x01),
     {kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kDcAnalog}},
    {"ac_both_flags_then_status_flag_0", true, true, true, ac_flags(0x11, 0x00),
     {kAcAnalog, kAcStatus, kRcAnalog, kDcAnalog}},
    {"ac_both_flags_then_status_alarm_flag", true, true, true, ac_flags(0x11, 0x01),
     {kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kDcAnalog}},
    // Rectifier group: the analog answer's flag decides both, whatever the
    // status answer's own flag says.
    {"rc_alarm_flag", true, true, true, rc_flags(0x01),
     {kAcAnalog, kRcAnalog, kRcAlarm, kDcAnalog}},
    {"rc_status_flag", true, true, true, rc_flags(0x10),
     {kAcAnalog, kRcAnalog, kRcStatus, kDcAnalog}},
    {"rc_status_flag_status_answer_alarm_flag", true, true, true, rc_flags(0x10, 0x01),
     {kAcAnalog, kRcAnalog, kRcStatus, kDcAnalog}},
    {"rc_both_flags_status_answer_flag_0", true, true, true, rc_flags(0x11, 0x00),
     {kAcAnalog, kRcAnalog, kRcStatus, kRcAlarm, kDcAnalog}},
    {"rc_both_flags_without_dc", true, false, true, rc_flags(0x11),
     {kAcAnalog, kRcAnalog, kRcStatus, kRcAlarm}},
    // DC group: either bit asks for the DC alarms.
    {"dc_status_flag", true, true, true, dc_flags(0x10),
     {kAcAnalog, kRcAnalog, kDcAnalog, kDcAlarm}},
    {"dc_alarm_flag", true, true, true, dc_flags(0x01),
     {kAcAnalog, kRcAnalog, kDcAnalog, kDcAlarm}},
    {"dc_both_flags", true, true, true, dc_flags(0x11),
     {kAcAnalog, kRcAnalog, kDcAnalog, kDcAlarm}},
    // The flags of status and alarm answers never add commands.
    {"flags_of_alarm_answers_ignored", true, true, true,
     [] {
       Flags f = all_flags(0x11);
       f.ac = f.rc = f.dc = 0x01;
       return f;
     }(),
     {kAcAnalog, kAcAlarm, kRcAnalog, kRcAlarm, kDcAnalog, kDcAlarm}},
};

void PrintTo(const SeqCase& c, std::ostream* os) { *os << c.name; }

class PollSequence : public ::testing::TestWithParam<SeqCase> {};

TEST_P(PollSequence, CommandsOfOneRound) {
  const SeqCase& c = GetParam();
  DeviceRig rig;
  norv_538& dev = rig.dev();
  dev.has_ac = c.has_ac;
  dev.has_dc = c.has_dc;
  dev.no_dc_number = 1;
  dev.data_valid = c.valid;

  ASSERT_TRUE(dev.RefreshStatus());
  const std::vector<SentCmd> sent =
      play(rig, [&](const Cmd& k) { return poll_answer(k.first, k.second, c.flags.of(k)); });

  EXPECT_EQ(text_of(cmds_of(sent)), text_of(c.expected));
  EXPECT_EQ(dev.cmd_state, 10);
  EXPECT_TRUE(dev.data_valid);
  EXPECT_EQ(rig.sink.of({"SendSP"}).size(), 1u);
  EXPECT_EQ(rig.sink.of({"SaveDeviceHistory"}).size(), 1u);
  EXPECT_EQ(dev.rc_data_flag, c.flags.rc);
}

INSTANTIATE_TEST_SUITE_P(Cases, PollSequence, ::testing::ValuesIn(kSeqCases),
                         [](const ::testing::TestParamInfo<SeqCase>& i) { return i.param.name; });

// A first round, then a quiet one: the first completed round ends the
// "ask for everything" phase; the decoded values reach the record.
TEST(PollRounds, FirstRoundThenQuietRound) {
  DeviceRig rig;
  norv_538& dev = rig.dev();
  dev.no_dc_number = 1;
  auto quiet_unit = [](const Cmd& k) { return poll_answer(k.first, k.second, 0); };

  ASSERT_TRUE(dev.RefreshStatus());
  EXPECT_EQ(play(rig, quiet_unit).size(), 8u);
  ASSERT_TRUE(dev.data_valid);
  EXPECT_FLOAT_EQ(dev.record.acChannel[0].a.get(), 230.0f);
  EXPECT_FLOAT_EQ(dev.record.rc_common.get(), 53.5f);
  EXPECT_FLOAT_EQ(dev.record.dcDist.dc_v.get(), 53.5f);

  // Too soon for the next round.
  EXPECT_FALSE(dev.RefreshStatus());
  EXPECT_TRUE(rig.sent().empty());

  dev.last_round_time -= pt::seconds(5);
  ASSERT_TRUE(dev.RefreshStatus());
  EXPECT_EQ(text_of(cmds_of(play(rig, quiet_unit))),
            text_of({kAcAnalog, kRcAnalog, kDcAnalog}));
  EXPECT_EQ(rig.sink.of({"SendSP"}).size(), 2u);
}

// With every answer arriving, a round leaves nothing behind: the same flags
// make the same commands round after round.
TEST(PollRounds, RepeatedRoundsKeepTheirSequence) {
  for (const SeqCase& c : kSeqCases) {
    if (!c.valid) continue;
    SCOPED_TRACE(c.name);
    DeviceRig rig;
    norv_538& dev = rig.dev();
    dev.has_ac = c.has_ac;
    dev.has_dc = c.has_dc;
    dev.no_dc_number = 1;
    dev.data_valid = true;
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (!dev.last_round_time.is_special()) dev.last_round_time -= pt::seconds(5);
      ASSERT_TRUE(dev.RefreshStatus());
      EXPECT_EQ(text_of(cmds_of(
                    play(rig, [&](const Cmd& k) { return poll_answer(k.first, k.second, c.flags.of(k)); }))),
                text_of(c.expected));
    }
    EXPECT_EQ(rig.sink.of({"SendSP"}).size(), 3u);
  }
}

// ---------------------------------------------------------------------------
// Lost status and alarm answers
//
// The unit clears a group's change bit when it sends the group's status or
// alarm answer. When that answer never reaches the device the next analog
// answer no longer shows the change, so the device asks for the command again
// in the next round, until an answer to it arrives.

// A unit that keeps one data flag per group and clears its bits as it sends
// the status (0x10) and alarm (0x01) answers.
struct FlagUnit {
  unsigned flags[3] = {0, 0, 0};  // AC, rectifiers, DC

  Bytes respond(const Cmd& k) {
    unsigned& f = flags[k.first - 0x40];
    if (k.second == 0x43) f &= ~kFlagStatus;
    if (k.second == 0x44) f &= ~kFlagAlarm;
    return poll_answer(k.first, k.second, f);
  }
};

// The answer time-outs of the lossy rounds: the answers the test gives
// arrive in time however busy the machine (lose_answer shortens the wait
// for the one it loses).
constexpr int kAnswerIdleMs = 5000, kAnswerTotalMs = 10000;

// How an answer is lost on the line. In each the transport ends the command
// without handing an answer to the device.
enum class Loss { Timeout, BadChecksum, Rtn, CutShort };

const char* loss_name(Loss how) {
  switch (how) {
    case Loss::Timeout: return "time-out";
    case Loss::BadChecksum: return "bad checksum";
    case Loss::Rtn: return "RTN 0x06";
    case Loss::CutShort: return "cut short";
  }
  return "?";
}

void lose_answer(DeviceRig& rig, const Cmd& k, const Bytes& info, Loss how) {
  norv_538& dev = rig.dev();
  std::vector<unsigned char> frame = yd1363::encode_frame(
      dev.protocol_ver, dev.address, static_cast<unsigned char>(k.first), 0, info.data(), info.v.size());
  unsigned char& last_sum_digit = frame[frame.size() - 2];
  switch (how) {
    case Loss::Timeout:
      break;
    case Loss::BadChecksum:
      last_sum_digit = last_sum_digit == '0' ? '1' : '0';
      rig.feed(frame);
      break;
    case Loss::Rtn:
      rig.answer(static_cast<unsigned char>(k.first), Bytes{}, 0x06);
      break;
    case Loss::CutShort:
      frame.resize(frame.size() / 2);
      rig.feed(frame);
      break;
  }
  // The answer that counts will not come: a short idle time-out (it holds
  // for the command in flight too) ends the wait at once, then the long
  // ones again for the answers that do come.
  const int idle = dev.AnswerIdleTimeoutMs(), total = dev.AnswerTotalTimeoutMs();
  dev.SetAnswerTimeouts(5, 10);
  for (int i = 0; i < 2000 && dev.IsProcessing(); ++i) rig.pump(5);
  EXPECT_FALSE(dev.IsProcessing()) << "the transport kept the command in flight";
  dev.SetAnswerTimeouts(idle, total);
}

// Plays one round against the unit; the answer to `lost` is lost while
// losses_left is above 0. Returns the commands the device sent.
std::vector<Cmd> play_lossy_round(DeviceRig& rig, FlagUnit& unit, const Cmd& lost, int& losses_left,
                                  Loss how) {
  norv_538& dev = rig.dev();
  std::vector<Cmd> out;
  if (!dev.last_round_time.is_special()) dev.last_round_time -= pt::seconds(5);
  if (!dev.RefreshStatus()) {
    ADD_FAILURE() << "the round did not start";
    return out;
  }
  for (int i = 0; i < 20; ++i) {
    const std::vector<yd1363::Frame> frames = rig.sent();
    if (frames.empty()) break;
    EXPECT_EQ(frames.size(), 1u) << "more than one command in flight";
    const Cmd k{frames.back().cid1, frames.back().cid2};
    out.push_back(k);
    const Bytes info = unit.respond(k);
    if (k == lost && losses_left > 0) {
      --losses_left;
      const int state = dev.cmd_state;
      lose_answer(rig, k, info, how);
      // The round goes no further: nothing sent, the state as it was.
      EXPECT_TRUE(rig.sent().empty());
      EXPECT_EQ(dev.cmd_state, state);
      break;
    }
    EXPECT_EQ(rig.answer(static_cast<unsigned char>(k.first), info), 1);
  }
  return out;
}

struct LostCase {
  const char* name;
  bool valid;              // a round has completed before
  unsigned flags[3];       // the unit's flags at the start: AC, rectifiers, DC
  Cmd lost;                // the command whose answer is lost
  int losses;              // how many of its answers in a row
  std::vector<std::vector<Cmd>> rounds;  // the commands of each round
};

const std::vector<LostCase> kLostCases = {
    // AC switch status and alarm status.
    {"ac_status", true, {0x10, 0, 0}, kAcStatus, 1,
     {{kAcAnalog, kAcStatus}, {kAcAnalog, kAcStatus, kRcAnalog, kDcAnalog}}},
    {"ac_status_with_alarm_change", true, {0x11, 0, 0}, kAcStatus, 1,
     {{kAcAnalog, kAcStatus}, {kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kDcAnalog}}},
    {"ac_alarm", true, {0x01, 0, 0}, kAcAlarm, 1,
     {{kAcAnalog, kAcAlarm}, {kAcAnalog, kAcAlarm, kRcAnalog, kDcAnalog}}},
    {"ac_alarm_after_status", true, {0x11, 0, 0}, kAcAlarm, 1,
     {{kAcAnalog, kAcStatus, kAcAlarm}, {kAcAnalog, kAcAlarm, kRcAnalog, kDcAnalog}}},
    {"ac_alarm_three_times", true, {0x01, 0, 0}, kAcAlarm, 3,
     {{kAcAnalog, kAcAlarm},
      {kAcAnalog, kAcAlarm},
      {kAcAnalog, kAcAlarm},
      {kAcAnalog, kAcAlarm, kRcAnalog, kDcAnalog}}},
    // Rectifier status and alarm status.
    {"rc_status", true, {0, 0x10, 0}, kRcStatus, 1,
     {{kAcAnalog, kRcAnalog, kRcStatus}, {kAcAnalog, kRcAnalog, kRcStatus, kDcAnalog}}},
    {"rc_status_with_alarm_change", true, {0, 0x11, 0}, kRcStatus, 1,
     {{kAcAnalog, kRcAnalog, kRcStatus}, {kAcAnalog, kRcAnalog, kRcStatus, kRcAlarm, kDcAnalog}}},
    {"rc_alarm", true, {0, 0x01, 0}, kRcAlarm, 1,
     {{kAcAnalog, kRcAnalog, kRcAlarm}, {kAcAnalog, kRcAnalog, kRcAlarm, kDcAnalog}}},
    {"rc_alarm_after_status", true, {0, 0x11, 0}, kRcAlarm, 1,
     {{kAcAnalog, kRcAnalog, kRcStatus, kRcAlarm}, {kAcAnalog, kRcAnalog, kRcAlarm, kDcAnalog}}},
    // DC alarm status.
    {"dc_alarm", true, {0, 0, 0x01}, kDcAlarm, 1,
     {{kAcAnalog, kRcAnalog, kDcAnalog, kDcAlarm}, {kAcAnalog, kRcAnalog, kDcAnalog, kDcAlarm}}},
    {"last_of_a_full_round", true, {0x11, 0x11, 0x01}, kDcAlarm, 1,
     {{kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kRcStatus, kRcAlarm, kDcAnalog, kDcAlarm},
      {kAcAnalog, kRcAnalog, kDcAnalog, kDcAlarm}}},
    // Several groups changed, the first status answer lost: the groups after
    // it are asked in the next round by their flags, which nobody cleared.
    {"ac_status_of_a_full_round", true, {0x11, 0x11, 0x01}, kAcStatus, 1,
     {{kAcAnalog, kAcStatus},
      {kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kRcStatus, kRcAlarm, kDcAnalog, kDcAlarm}}},
    // An analog answer lost: the unit cleared nothing, the flags ask again.
    {"ac_analog", true, {0x11, 0, 0}, kAcAnalog, 1,
     {{kAcAnalog}, {kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kDcAnalog}}},
    {"rc_analog", true, {0, 0x11, 0}, kRcAnalog, 1,
     {{kAcAnalog, kRcAnalog}, {kAcAnalog, kRcAnalog, kRcStatus, kRcAlarm, kDcAnalog}}},
    {"dc_analog", true, {0, 0, 0x01}, kDcAnalog, 1,
     {{kAcAnalog, kRcAnalog, kDcAnalog}, {kAcAnalog, kRcAnalog, kDcAnalog, kDcAlarm}}},
    // Before the first completed round everything is asked anyway.
    {"first_round_rc_alarm", false, {0x11, 0x11, 0x01}, kRcAlarm, 1,
     {{kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kRcStatus, kRcAlarm},
      {kAcAnalog, kAcStatus, kAcAlarm, kRcAnalog, kRcStatus, kRcAlarm, kDcAnalog, kDcAlarm}}},
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class PollLostAnswer : public ::testing::TestWithParam<LostCase> {};

// The rounds of the table, then a quiet round: once the owed answer has
// arrived the device is back to analog values only.
TEST_P(PollLostAnswer, OwedCommandIsAskedAgain) {
  const LostCase& c = GetParam();
  for (Loss how : {Loss::Timeout, Loss::BadChecksum, Loss::Rtn, Loss::CutShort}) {
    SCOPED_TRACE(loss_name(how));
    DeviceRig rig;
    norv_538& dev = rig.dev();
    dev.SetAnswerTimeouts(kAnswerIdleMs, kAnswerTotalMs);
    dev.no_dc_number = 1;
    dev.data_valid = c.valid;
    FlagUnit unit;
    std::copy(std::begin(c.flags), std::end(c.flags), std::begin(unit.flags));
    int losses_left = c.losses;

    std::vector<std::vector<Cmd>> expected = c.rounds;
    expected.push_back({kAcAnalog, kRcAnalog, kDcAnalog});
    for (std::size_t r = 0; r < expected.size(); ++r) {
      SCOPED_TRACE("round " + std::to_string(r + 1));
      EXPECT_EQ(text_of(play_lossy_round(rig, unit, c.lost, losses_left, how)),
                text_of(expected[r]));
    }
    EXPECT_EQ(losses_left, 0);
    // Every round without a lost answer was completed and published.
    EXPECT_EQ(rig.sink.of({"SendSP"}).size(), expected.size() - static_cast<std::size_t>(c.losses));
    EXPECT_EQ(dev.cmd_state, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PollLostAnswer, ::testing::ValuesIn(kLostCases),
                         [](const ::testing::TestParamInfo<LostCase>& i) { return i.param.name; });

// A round that stops at a rejected AC analog answer keeps what is owed for
// the round after it.
TEST(PollLostAnswers, OwedSurvivesARejectedAcAnalogAnswer) {
  DeviceRig rig;
  norv_538& dev = rig.dev();
  dev.SetAnswerTimeouts(kAnswerIdleMs, kAnswerTotalMs);
  dev.no_dc_number = 1;
  dev.data_valid = true;
  FlagUnit unit;
  unit.flags[1] = kFlagAlarm;
  int losses = 1;
  EXPECT_EQ(text_of(play_lossy_round(rig, unit, kRcAlarm, losses, Loss::BadChecksum)),
            text_of({kAcAnalog, kRcAnalog, kRcAlarm}));

  dev.last_round_time -= pt::seconds(5);
  ASSERT_TRUE(dev.RefreshStatus());
  ASSERT_EQ(text_of(cmds_of(rig.sent())), text_of({kAcAnalog}));
  rig.answer(0x40, Bytes{0x00});  // too short for the decoder
  EXPECT_TRUE(rig.sent().empty());

  int none = 0;
  EXPECT_EQ(text_of(play_lossy_round(rig, unit, kRcAlarm, none, Loss::BadChecksum)),
            text_of({kAcAnalog, kRcAnalog, kRcAlarm, kDcAnalog}));
}

// An answer taken as a control's acknowledgement is not the owed answer.
TEST(PollLostAnswers, ControlAcknowledgementDoesNotSettleIt) {
  DeviceRig rig;
  norv_538& dev = rig.dev();
  dev.SetAnswerTimeouts(kAnswerIdleMs, kAnswerTotalMs);
  dev.no_dc_number = 1;
  dev.data_valid = true;
  FlagUnit unit;
  unit.flags[2] = kFlagAlarm;
  int losses = 1;
  EXPECT_EQ(text_of(play_lossy_round(rig, unit, kDcAlarm, losses, Loss::Timeout)),
            text_of({kAcAnalog, kRcAnalog, kDcAnalog, kDcAlarm}));

  const std::string request = R"({"signal_id":"006201","SetValue":"53.5"})";
  int out_len = 0;
  ASSERT_EQ(dev.DeviceIoControl(310, request.data(), static_cast<int>(request.size()), nullptr, 0,
                                out_len),
            0);
  ASSERT_EQ(text_of(cmds_of(rig.sent())), text_of({{0x42, 0x48}}));
  rig.answer(0x42, Bytes{0x00});
  EXPECT_EQ(dev.control_result, 1);

  int none = 0;
  EXPECT_EQ(text_of(play_lossy_round(rig, unit, kDcAlarm, none, Loss::Timeout)),
            text_of({kAcAnalog, kRcAnalog, kDcAnalog, kDcAlarm}));
}

// ---------------------------------------------------------------------------
// Data bytes of the commands: AC commands carry cmd_data, rectifier commands
// nothing, DC commands cmd_data only at version 0x21.

class PollVersion : public ::testing::TestWithParam<int> {};

TEST_P(PollVersion, CommandData) {
  const unsigned char ver = static_cast<unsigned char>(GetParam());
  DeviceRig rig;
  norv_538& dev = rig.dev();
  dev.protocol_ver = ver;
  dev.no_dc_number = 1;

  ASSERT_TRUE(dev.RefreshStatus());
  const std::vector<SentCmd> sent =
      play(rig, [](const Cmd& k) { return poll_answer(k.first, k.second, 0); });
  ASSERT_EQ(sent.size(), 8u);
  const std::vector<unsigned char> one{1};
  const std::vector<unsigned char> none;
  for (const SentCmd& s : sent) {
    SCOPED_TRACE(text_of({s.cmd}));
    const std::vector<unsigned char>& expected =
        s.cmd.first == 0x41 ? none : (s.cmd.first == 0x42 && ver != 0x21 ? none : one);
    EXPECT_EQ(s.info, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, PollVersion, ::testing::Values(0x20, 0x21, 0x22));

// ---------------------------------------------------------------------------
// Starting a round

struct GateCase {
  const char* name;
  long age_s;  // now - last_round_time; negative: the clock was set back
  bool starts;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class PollGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(PollGate, TwoSecondsBetweenRounds) {
  const GateCase& c = GetParam();
  // The age is measured against the clock twice; a second boundary between
  // setting last_round_time and the check changes the age, so such an
  // attempt is repeated.
  for (int attempt = 0; attempt < 5; ++attempt) {
    DeviceRig rig;
    norv_538& dev = rig.dev();
    dev.host_state = 0;
    const pt::ptime before = pt::second_clock::local_time();
    dev.last_round_time = before - pt::seconds(c.age_s);
    const bool started = dev.RefreshStatus();
    if (pt::second_clock::local_time() != before) continue;

    EXPECT_EQ(started, c.starts);
    EXPECT_EQ(dev.host_state, c.starts ? 0 : 10);
    const std::vector<yd1363::Frame> sent = rig.sent();
    if (c.starts) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(text_of(cmds_of(sent)), text_of({kAcAnalog}));
      EXPECT_EQ(sent[0].info, std::vector<unsigned char>{1});
      EXPECT_EQ(dev.cmd_state, 0);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(dev.cmd_state, 10);
    }
    return;
  }
  FAIL() << "the clock changed its second during every attempt";
}

INSTANTIATE_TEST_SUITE_P(Ages, PollGate,
                         ::testing::Values(GateCase{"zero", 0, false}, GateCase{"one", 1, false},
                                           GateCase{"two", 2, true},
                                           GateCase{"an_hour", 3600, true},
                                           GateCase{"clock_set_back_1s", -1, true},
                                           GateCase{"clock_set_back_1h", -3600, true}),
                         [](const ::testing::TestParamInfo<GateCase>& i) { return i.param.name; });

TEST(PollStart, WithoutAcStartsWithRectifiers) {
  DeviceRig rig;
  rig.dev().has_ac = false;
  ASSERT_TRUE(rig.dev().RefreshStatus());
  const std::vector<yd1363::Frame> sent = rig.sent();
  EXPECT_EQ(text_of(cmds_of(sent)), text_of({kRcAnalog}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].info.empty());
  EXPECT_EQ(rig.dev().cmd_state, 4);
}

// While a command is in flight the serial level refuses the tick; the gate
// is not consulted and host_state stays as it was.
TEST(PollStart, RefusedWhileCommandInFlight) {
  DeviceRig rig;
  norv_538& dev = rig.dev();
  ASSERT_TRUE(dev.RefreshStatus());
  rig.sent();
  dev.host_state = 0;
  EXPECT_FALSE(dev.RefreshStatus());
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(dev.host_state, 0);
  EXPECT_EQ(dev.cmd_state, 0);
}

// A round left unfinished (its command ended without an answer) is
// abandoned: the next round starts from the beginning.
TEST(PollStart, UnfinishedRoundStartsOver) {
  for (bool has_ac : {true, false}) {
    SCOPED_TRACE(has_ac ? "with AC" : "without AC");
    DeviceRig rig;
    norv_538& dev = rig.dev();
    dev.has_ac = has_ac;
    in_state(rig, 6);
    dev.Reset();  // the command in flight ends, as after a time-out
    ASSERT_TRUE(dev.RefreshStatus());
    EXPECT_EQ(text_of(cmds_of(rig.sent())), text_of({has_ac ? kAcAnalog : kRcAnalog}));
    EXPECT_EQ(dev.cmd_state, has_ac ? 0 : 4);
  }
}

// ---------------------------------------------------------------------------
// Rejected and short answers

// An AC analog answer the decoder rejects ends the round: nothing is sent,
// the state stays 0, and the next tick starts a new round.
TEST(PollAnswers, RejectedAcAnalogStopsTheRound) {
  Bytes truncated = ac_analog(0);
  truncated.v.resize(truncated.v.size() - 5);
  const std::vector<std::pair<const char*, Bytes>> answers = {
      {"truncated", truncated},
      {"flag only", Bytes{0x00}},
      {"no information", Bytes{}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.first);
    DeviceRig rig;
    norv_538& dev = rig.dev();
    dev.data_valid = true;
    ASSERT_TRUE(dev.RefreshStatus());
    rig.sent();
    EXPECT_EQ(rig.answer(0x40, a.second), 1);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(dev.cmd_state, 0);
    EXPECT_TRUE(rig.sink.of({"SendSP"}).empty());

    ASSERT_TRUE(dev.RefreshStatus());
    EXPECT_EQ(text_of(cmds_of(rig.sent())), text_of({kAcAnalog}));
  }
}

// An answer without information bytes has no data flag: it is decoded as
// nothing and the round goes on as for a flag of 0.
struct EmptyCase {
  int state;
  std::vector<Cmd> next;  // command sent after it
  int state_after;
};

TEST(PollAnswers, AnswerWithoutInformationBytes) {
  const std::vector<EmptyCase> cases = {
      {0, {}, 0},
      {1, {kRcAnalog}, 4},
      {2, {kRcAnalog}, 4},
      {4, {kDcAnalog}, 7},
      {5, {kDcAnalog}, 7},
      {6, {kDcAnalog}, 7},
      {7, {}, 10},
      {8, {}, 10},
  };
  for (const EmptyCase& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state));
    DeviceRig rig;
    norv_538& dev = rig.dev();
    dev.data_valid = true;
    dev.no_dc_number = -1;
    // A stale rectifier flag that asks for everything: the empty answer in
    // state 4 replaces it with 0.
    dev.rc_data_flag = c.state == 4 ? 0x11 : 0x00;
    const norv_538_Data_t before = dev.record;
    in_state(rig, c.state);

    StdoutCapture out;
    EXPECT_EQ(rig.answer(0x41, Bytes{}), 1);
    const std::string text = out.text();

    EXPECT_EQ(text_of(cmds_of(rig.sent())), text_of(c.next));
    EXPECT_EQ(dev.cmd_state, c.state_after);
    EXPECT_EQ(dev.no_dc_number, -1);
    EXPECT_EQ(bytes_of(dev.record.dcDist), bytes_of(before.dcDist));
    EXPECT_EQ(bytes_of(dev.record.dcDist2), bytes_of(before.dcDist2));
    EXPECT_EQ(rig.sink.of({"SendSP"}).size(), c.state_after == 10 ? 1u : 0u);
    if (c.state == 4) {
      EXPECT_EQ(dev.rc_data_flag, 0);
      EXPECT_TRUE(contains(text, "41_43 0 vs -1\n")) << text;
    }
    EXPECT_FALSE(contains(text, "dc_number:")) << text;
  }
}

// The rectifier analog answer prints its length beside the decoder's result.
TEST(PollAnswers, RectifierLengthLine) {
  Bytes truncated = rc_analog(0);
  truncated.v.resize(6);  // flag, group value, count 2 and no module block
  const RcModule with_user{21.0f, {1.0f, 2.0f, 3.0f, 4.0f}};
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {rc_analog(0), "41_43 16 vs 16\n"},
      {rc_analog(0, {with_user, with_user}), "41_43 48 vs 48\n"},
      {truncated, "41_43 6 vs -1\n"},
      {Bytes{0x00}, "41_43 1 vs -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    DeviceRig rig;
    rig.dev().data_valid = true;
    in_state(rig, 4);
    StdoutCapture out;
    rig.answer(0x41, c.first);
    EXPECT_TRUE(contains(out.text(), c.second)) << out.text();
  }
}

// Any answer outside the poll states is a control's acknowledgement: not
// decoded, nothing sent, the state kept.
TEST(PollAnswers, AnswerOutsideThePollStates) {
  for (int state : {3, 9, 10, 11, 300, 310, -1}) {
    SCOPED_TRACE("state " + std::to_string(state));
    DeviceRig rig;
    norv_538& dev = rig.dev();
    dev.control_result = -1;
    in_state(rig, state, 0x40);
    const norv_538_Data_t before = dev.record;

    EXPECT_EQ(rig.answer(0x40, ac_analog(0x11)), 1);
    EXPECT_EQ(dev.control_result, 1);
    EXPECT_EQ(dev.cmd_state, state);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(std::memcmp(&before, &dev.record, sizeof before), 0);
    EXPECT_TRUE(rig.sink.device_ops().empty());
  }
}

// In a poll state the control result is left alone.
TEST(PollAnswers, PollAnswerLeavesControlResult) {
  DeviceRig rig;
  rig.dev().control_result = -1;
  rig.dev().data_valid = true;
  in_state(rig, 4);
  rig.answer(0x41, rc_analog(0));
  EXPECT_EQ(rig.dev().control_result, -1);
}

// ---------------------------------------------------------------------------
// DC answer layout

// Brings a device without AC to the DC analog answer of a later round.
void to_dc_analog(DeviceRig& rig) {
  rig.dev().has_ac = false;
  rig.dev().data_valid = true;
  ASSERT_TRUE(rig.dev().RefreshStatus());
  rig.sent();
  rig.answer(0x41, rc_analog(0));
  ASSERT_EQ(text_of(cmds_of(rig.sent())), text_of({kDcAnalog}));
}

struct LayoutCase {
  const char* name;
  float first;  // the four bytes after the flag, as a float
  int layout;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class PollLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PollLayout, DetectedFromTheFirstFloat) {
  const LayoutCase& c = GetParam();
  DeviceRig rig;
  norv_538& dev = rig.dev();
  ASSERT_EQ(dev.no_dc_number, -1);
  to_dc_analog(rig);

  DcUnit u;
  u.v = c.first;
  const Bytes answer = dc_analog1(0, u);
  StdoutCapture out;
  rig.answer(0x42, answer);
  const std::string text = out.text();

  EXPECT_EQ(dev.no_dc_number, c.layout);
  // The byte after the flag is printed as the unit count in either layout.
  EXPECT_TRUE(contains(text, "pmbuspower_538 PMBUSPOWER_42_41 dc_number:" +
                                 std::to_string(answer.v[1]) + "\n"))
      << text;
  EXPECT_EQ(dev.cmd_state, 10);
  if (c.layout == 1) {
    EXPECT_EQ(std::memcmp(dev.record.dcDist.dc_v.b, answer.data() + 1, 4), 0);
    EXPECT_FLOAT_EQ(dev.record.dcDist.dc_i.get(), 12.5f);
  }

  // Detected once: a later answer whose first float says otherwise keeps it.
  dev.last_round_time -= pt::seconds(5);
  to_dc_analog(rig);
  DcUnit other;
  other.v = c.layout == 1 ? 20.0f : 50.0f;
  rig.answer(0x42, dc_analog1(0, other));
  EXPECT_EQ(dev.no_dc_number, c.layout);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PollLayout,
    ::testing::Values(LayoutCase{"v53_5", 53.5f, 1}, LayoutCase{"v40", 40.0f, 2},
                      LayoutCase{"v60", 60.0f, 2},
                      LayoutCase{"just_above_40", std::nextafter(40.0f, 100.0f), 1},
                      LayoutCase{"just_below_60", std::nextafter(60.0f, 0.0f), 1},
                      LayoutCase{"nan", std::numeric_limits<float>::quiet_NaN(), 2},
                      LayoutCase{"infinity", std::numeric_limits<float>::infinity(), 2},
                      LayoutCase{"minus_53_5", -53.5f, 2}, LayoutCase{"zero", 0.0f, 2}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return i.param.name; });

// A configured layout is not detected again.
TEST(PollLayoutSetting, ConfiguredLayoutIsKept) {
  DeviceRig rig;
  rig.dev().no_dc_number = 2;
  to_dc_analog(rig);
  rig.answer(0x42, dc_analog2(0, 1, {DcUnit{}}));
  EXPECT_EQ(rig.dev().no_dc_number, 2);
  EXPECT_FLOAT_EQ(rig.dev().record.dcDist.dc_v.get(), 53.5f);
}

TEST(PollLayoutSetting, ConfiguringMinusOneDetectsAgain) {
  DeviceRig rig;
  to_dc_analog(rig);
  rig.answer(0x42, dc_analog1(0));
  ASSERT_EQ(rig.dev().no_dc_number, 1);

  ASSERT_TRUE(rig.dev().InitSetting(norvtest::json(R"({"appSetting":{"no_dc_number":"-1"}})")));
  EXPECT_EQ(rig.dev().no_dc_number, -1);
  // The next round's DC answer carries the unit count byte: layout 2.
  rig.dev().last_round_time = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
  to_dc_analog(rig);
  DcUnit u;
  u.v = 47.25f;
  rig.answer(0x42, dc_analog2(0, 1, {u}));
  EXPECT_EQ(rig.dev().no_dc_number, 2);
  EXPECT_FLOAT_EQ(rig.dev().record.dcDist.dc_v.get(), 47.25f);
}

// Layout 2: the count byte decides how many units are decoded, two at most.
struct CountCase {
  unsigned count;
  std::size_t carried;  // unit parts in the answers
  bool second_decoded;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << "count " << c.count << ", " << c.carried << " units carried";
}

class PollDcUnits : public ::testing::TestWithParam<CountCase> {};

TEST_P(PollDcUnits, CountByteDecidesTheUnits) {
  const CountCase& c = GetParam();
  DeviceRig rig;
  norv_538& dev = rig.dev();
  to_dc_analog(rig);

  std::vector<DcUnit> units;
  std::vector<DcAlarmUnit> alarms;
  for (std::size_t k = 0; k < c.carried; ++k) {
    DcUnit u;
    u.v = 48.0f + static_cast<float>(k);
    units.push_back(u);
    DcAlarmUnit a;
    a.alarm = 0x11 * static_cast<unsigned>(k + 1);
    alarms.push_back(a);
  }

  StdoutCapture out;
  rig.answer(0x42, dc_analog2(kFlagAlarm, c.count, units));
  ASSERT_EQ(text_of(cmds_of(rig.sent())), text_of({kDcAlarm}));
  rig.answer(0x42, dc_alarm2(0, c.count, alarms));
  const std::string text = out.text();

  const std::string n = std::to_string(c.count);
  EXPECT_TRUE(contains(text, "pmbuspower_538 PMBUSPOWER_42_41 dc_number:" + n + "\n")) << text;
  EXPECT_TRUE(contains(text, "pmbuspower_538 PMBUSPOWER_42_44 dc_number:" + n + "\n")) << text;
  EXPECT_EQ(dev.no_dc_number, 2);
  EXPECT_EQ(dev.cmd_state, 10);
  EXPECT_FLOAT_EQ(dev.record.dcDist.dc_v.get(), 48.0f);
  EXPECT_EQ(dev.record.dcDist.alarm, 0x11);
  if (c.second_decoded) {
    EXPECT_FLOAT_EQ(dev.record.dcDist2.dc_v.get(), 49.0f);
    EXPECT_EQ(dev.record.dcDist2.alarm, 0x22);
  } else {
    EXPECT_EQ(bytes_of(dev.record.dcDist2), std::vector<unsigned char>(sizeof(norv_dc_t), 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, PollDcUnits,
                         ::testing::Values(CountCase{1, 1, false}, CountCase{2, 2, true},
                                           CountCase{3, 3, true}, CountCase{0, 1, false}));

// A rejected first unit leaves no position for the second: it is not decoded.
TEST(PollDcUnitsShort, RejectedFirstUnitSkipsTheSecond) {
  DeviceRig rig;
  norv_538& dev = rig.dev();
  dev.no_dc_number = 2;
  to_dc_analog(rig);

  // Unit 1 claims 200 values in its first group: more than the answer holds.
  Bytes analog;
  analog.u8(kFlagAlarm).u8(2).f32(48.0f).f32(1.0f).u8(200);
  analog.append(dc_unit_analog(DcUnit{}));
  rig.answer(0x42, analog);
  ASSERT_EQ(text_of(cmds_of(rig.sent())), text_of({kDcAlarm}));

  Bytes alarm;
  alarm.u8(0).u8(2).u8(0x11).u8(200);
  alarm.append(dc_unit_alarm(DcAlarmUnit{0x22, {0, 0}, {}}));
  rig.answer(0x42, alarm);

  EXPECT_EQ(dev.cmd_state, 10);
  EXPECT_EQ(bytes_of(dev.record.dcDist2), std::vector<unsigned char>(sizeof(norv_dc_t), 0));
}

// DC answers too short for the unit count byte or for the layout's four
// bytes: nothing beyond the answer is read, the layout stays as it was, and
// the round goes on as the flag says.
struct ShortDcCase {
  const char* name;
  int state;  // 7 analog, 8 alarm
  int layout_before;
  std::vector<unsigned> info;
  const char* line;  // expected "dc_number:" line, or nullptr for none
  std::vector<Cmd> next;
};

TEST(PollDcShort, ShortDcAnswers) {
  const std::vector<ShortDcCase> cases = {
      {"analog_flag_only", 7, -1, {0x00}, nullptr, {}},
      {"analog_flag_only_alarm_flag", 7, -1, {0x01}, nullptr, {kDcAlarm}},
      {"analog_count_only", 7, -1, {0x00, 0x02}, "PMBUSPOWER_42_41 dc_number:2\n", {}},
      {"analog_three_float_bytes", 7, -1, {0x00, 0x00, 0x00, 0x56}, "PMBUSPOWER_42_41 dc_number:0\n",
       {}},
      {"analog_layout2_flag_only", 7, 2, {0x00}, nullptr, {}},
      {"analog_layout2_count_only", 7, 2, {0x00, 0x02}, "PMBUSPOWER_42_41 dc_number:2\n", {}},
      {"analog_layout1_flag_only", 7, 1, {0x00}, nullptr, {}},
      {"alarm_layout2_flag_only", 8, 2, {0x00}, nullptr, {}},
      {"alarm_layout2_count_only", 8, 2, {0x00, 0x02}, "PMBUSPOWER_42_44 dc_number:2\n", {}},
      {"alarm_undetected_count_only", 8, -1, {0x00, 0x02}, "PMBUSPOWER_42_44 dc_number:2\n", {}},
      {"alarm_layout1_flag_only", 8, 1, {0x00}, nullptr, {}},
  };
  for (const ShortDcCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRig rig;
    norv_538& dev = rig.dev();
    dev.data_valid = true;
    dev.no_dc_number = c.layout_before;
    const norv_538_Data_t before = dev.record;
    in_state(rig, c.state, 0x42);

    Bytes info;
    for (unsigned b : c.info) info.u8(b);
    StdoutCapture out;
    EXPECT_EQ(rig.answer(0x42, info), 1);
    const std::string text = out.text();

    EXPECT_EQ(dev.no_dc_number, c.layout_before);
    EXPECT_EQ(bytes_of(dev.record.dcDist), bytes_of(before.dcDist));
    EXPECT_EQ(bytes_of(dev.record.dcDist2), bytes_of(before.dcDist2));
    if (c.line) {
      EXPECT_TRUE(contains(text, std::string("pmbuspower_538 ") + c.line)) << text;
    } else {
      EXPECT_FALSE(contains(text, "dc_number:")) << text;
    }
    EXPECT_EQ(text_of(cmds_of(rig.sent())), text_of(c.next));
    EXPECT_EQ(dev.cmd_state, c.next.empty() ? 10 : 8);
  }
}

}  // namespace
