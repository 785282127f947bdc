// The recorded unit: each command gets the answer recorded for the same
// command pair and INFO, in recorded order, with the recorded pauses scaled
// by the replay speed; a lost answer stays lost; a command with no (more)
// recorded answers, or of another protocol version, gets none and a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/trace_format.h"
#include "host/trace_reader.h"
#include "host/yd1363_frame.h"
#include "sim/replay_table.h"

namespace {

using trace::Kind;

// The string is built from a C literal at the call sites, so it ends before the first zero byte; a
// literal with a zero inside would be cut there.
std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Gives a whole encoded command, as a trace holds it. Version 0x20 and address 1 must agree with
// the defaults of frame() and with the TraceBuilder settings, or the commands would not match.
std::vector<unsigned char> cmd(unsigned char cid1, unsigned char cid2,
                               std::vector<unsigned char> info = {}) {
  return yd1363::encode_frame(0x20, 1, cid1, cid2, info.data(), info.size());
}

// The decoded counterpart of cmd(): answer() takes this form, while the trace holds encoded bytes.
// ver can be changed to ask with another protocol version.
yd1363::Frame frame(unsigned char cid1, unsigned char cid2, std::vector<unsigned char> info = {},
                    unsigned char ver = 0x20) {
  yd1363::Frame f;
  f.ver = ver;
  f.adr = 1;
  f.cid1 = cid1;
  f.cid2 = cid2;
  f.info = std::move(info);
  return f;
}

// A trace built record by record, times in milliseconds.
struct TraceBuilder {
  trace::TraceFile t;
  TraceBuilder() {
    t.version = trace::kFormatVersion;
    t.has_settings = true;
    t.settings.baud = 9600;
    t.settings.address = 1;
    t.settings.protocol_ver = 0x20;
  }
  // Returns the builder itself so that calls can be chained. Milliseconds become whole
  // microseconds, so 30 is stored as 30000. Records stay in call order and are not sorted by time,
  // so the caller gives rising times.
  TraceBuilder& add(Kind k, double ms, std::vector<unsigned char> data = {}) {
    trace::Record r;
    r.kind = k;
    r.time_us = static_cast<uint64_t>(ms * 1000);
    r.data = std::move(data);
    t.records.push_back(std::move(r));
    return *this;
  }
};

std::string joined(const norvsim::Reply& r) {
  const auto b = r.joined();
  return std::string(b.begin(), b.end());
}

TEST(ReplayTable, AnswersInRecordedOrderPerCommandAndData) {
  TraceBuilder b;
  b.add(Kind::Opened, 0)
      .add(Kind::ToUnit, 10, cmd(0x40, 0x41, {1}))
      .add(Kind::FromUnit, 30, bytes("first-1"))
      .add(Kind::ToUnit, 40, cmd(0x40, 0x41, {2}))
      .add(Kind::FromUnit, 45, bytes("other"))
      .add(Kind::ToUnit, 50, cmd(0x40, 0x41, {1}))
      .add(Kind::FromUnit, 52, bytes("second-1"));
  auto rt = norvsim::ReplayTable::from_trace(b.t);
  // Seven records went in, but only the three commands with their answers count.
  EXPECT_EQ(rt.recorded(), 3u);
  std::string why;
  // INFO 2 is asked for first although it was recorded second: each command and INFO has its own
  // sequence, and taking from one does not move the others.
  EXPECT_EQ(joined(rt.answer(frame(0x40, 0x41, {2}), 1, why)), "other");
  EXPECT_EQ(why, "");
  EXPECT_EQ(joined(rt.answer(frame(0x40, 0x41, {1}), 1, why)), "first-1");
  EXPECT_EQ(joined(rt.answer(frame(0x40, 0x41, {1}), 1, why)), "second-1");
  // Both answers for INFO 1 are used up, and the table does not start over. The reason says "left"
  // here, unlike for a command that was never recorded.
  const norvsim::Reply none = rt.answer(frame(0x40, 0x41, {1}), 1, why);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(why, "no recorded answer left for CID1 40 CID2 41 INFO [01]");
  EXPECT_TRUE(rt.answer(frame(0x42, 0x44), 1, why).empty());
  EXPECT_EQ(why, "no recorded answer for CID1 42 CID2 44 INFO []");
  // Five calls: three answered and two unmatched.
  EXPECT_EQ(rt.commands(), 5u);
  EXPECT_EQ(rt.answered(), 3u);
  EXPECT_EQ(rt.unmatched(), 2u);
}

TEST(ReplayTable, PiecesKeepTheirPausesScaledBySpeed) {
  TraceBuilder b;
  // Each pause runs from the record before it: 120 - 100 = 20, 270 - 120 = 150, 420 - 270 = 150.
  // If the settings record at 280 restarted the clock, the last pause would be 140.
  b.add(Kind::ToUnit, 100, cmd(0x41, 0x41))
      .add(Kind::FromUnit, 120, bytes("~2001"))
      .add(Kind::FromUnit, 270, bytes("4100"))
      .add(Kind::Settings, 280, trace::encode_settings(b.t.settings))  // not a piece
      .add(Kind::FromUnit, 420, bytes("00\r"));
  struct Case {
    double speed;
    std::vector<int> pauses;
  };
  for (const Case& c : {Case{1, {20, 150, 150}}, Case{2, {10, 75, 75}}, Case{0.5, {40, 300, 300}}}) {
    // An answer is handed out once, so each speed needs a new table. The speed divides: 150 ms
    // becomes 75 at speed 2 and 300 at 0.5.
    auto rt = norvsim::ReplayTable::from_trace(b.t);
    std::string why;
    const norvsim::Reply r = rt.answer(frame(0x41, 0x41), c.speed, why);
    ASSERT_EQ(r.pieces.size(), 3u) << c.speed;
    std::vector<int> pauses;
    for (const auto& p : r.pieces) pauses.push_back(p.delay_ms);
    EXPECT_EQ(pauses, c.pauses) << c.speed;
    EXPECT_EQ(joined(r), "~20014100" "00\r");
  }
}

TEST(ReplayTable, ALostAnswerStaysLostAndACorruptOneStaysCorrupt) {
  auto bad = cmd(0x40, 0x43, {1});  // stands in for any bytes the unit sent
  TraceBuilder b;
  // The second command follows with no reply between them, so the first keeps an empty answer of
  // its own and does not take the bytes from 1001.
  b.add(Kind::ToUnit, 0, cmd(0x42, 0x41))  // lost: the host sent again
      .add(Kind::ToUnit, 1000, cmd(0x42, 0x41))
      .add(Kind::FromUnit, 1001, bytes("\x01\x02garbage~20014200FFFF\r"))
      .add(Kind::Closed, 1100)
      .add(Kind::FromUnit, 1200, bytes("after close"))  // not an answer of anything
      .add(Kind::Opened, 1300)
      .add(Kind::ToUnit, 1400, cmd(0x42, 0x41));
  auto rt = norvsim::ReplayTable::from_trace(b.t);
  std::string why;
  EXPECT_TRUE(rt.answer(frame(0x42, 0x41), 1, why).empty());
  EXPECT_EQ(why, "");  // recorded as lost: no report
  // The bytes come back unrepaired, and the text recorded after Closed is not joined to them.
  EXPECT_EQ(joined(rt.answer(frame(0x42, 0x41), 1, why)), "\x01\x02garbage~20014200FFFF\r");
  EXPECT_TRUE(rt.answer(frame(0x42, 0x41), 1, why).empty());  // the last one went unanswered
  EXPECT_EQ(why, "");
  // A lost answer counts as matched although the reply is empty; unmatched grows only when the
  // trace has nothing for the command.
  EXPECT_EQ(rt.unmatched(), 0u);
}

TEST(ReplayTable, ACommandOfAnotherProtocolVersionIsNotAnswered) {
  TraceBuilder b;
  b.add(Kind::ToUnit, 0, cmd(0x40, 0x41, {1})).add(Kind::FromUnit, 5, bytes("x"));
  auto rt = norvsim::ReplayTable::from_trace(b.t);
  std::string why;
  // Only the version differs from the recorded command. The refusal must not use up the recorded
  // answer, which the last check then fetches.
  EXPECT_TRUE(rt.answer(frame(0x40, 0x41, {1}, 0x21), 1, why).empty());
  EXPECT_EQ(why,
            "command with protocol version 0x21, the trace was recorded with 0x20: CID1 40 CID2 41 "
            "INFO [01] not answered");
  EXPECT_EQ(joined(rt.answer(frame(0x40, 0x41, {1}), 1, why)), "x");  // still there
}

}  // namespace
