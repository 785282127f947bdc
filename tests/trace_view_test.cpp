// What norv-trace makes of a trace: frames decoded with their checksum
// verdict, whichever reads they arrive in; noise, partial frames and
// commands without a complete answer marked as such; counts and answer
// times per command pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/trace_reader.h"
#include "host/yd1363_frame.h"
#include "site/console/trace_view.h"

namespace {

using trace::Kind;
using traceview::Item;

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Commands and answers are built alike. In an answer the second code is the return code: 0x00 for
// a good one, 0x06 in the RTN case below.
std::vector<unsigned char> frame(unsigned char cid1, unsigned char cid2,
                                 std::vector<unsigned char> info = {}) {
  return yd1363::encode_frame(0x20, 1, cid1, cid2, info.data(), info.size());
}

// Joins byte strings that arrive in one read, such as noise followed by a frame. The left side is
// taken by value and serves as the result.
std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds a trace in memory from records alone, without a file or a recorder. Times are given in
// milliseconds and kept in whole microseconds, so 5 becomes 5000.
struct Builder {
  trace::TraceFile t;
  Builder& add(Kind k, double ms, std::vector<unsigned char> data = {}) {
    trace::Record r;
    r.kind = k;
    r.time_us = static_cast<uint64_t>(ms * 1000);
    r.data = std::move(data);
    t.records.push_back(std::move(r));
    return *this;
  }
};

// The items of the unit's side and the no-answer marks, in order.
std::vector<Item> answers(const std::vector<Item>& all) {
  // Commands, settings and line marks are left out, so the positions the test checks count just
  // what came of each command.
  std::vector<Item> out;
  for (const Item& i : all)
    if (i.dir == traceview::Dir::FromUnit || i.type == Item::NoAnswer) out.push_back(i);
  return out;
}

TEST(TraceView, EachKindOfAnswerIsShownAsWhatItWas) {
  auto good = frame(0x40, 0x00, {1, 2});
  auto bad_sum = frame(0x41, 0x00, {3});
  // The character before the closing CR is the last checksum digit. Swapping it for another hex
  // digit keeps the frame well formed, so nothing but the sum is wrong.
  bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
  const auto rtn = frame(0x42, 0x06);
  // Nine characters are the start mark and eight hex digits, up to and including both codes, so
  // even the cut frame can be shown with its cid1.
  const auto cut = std::vector<unsigned char>(good.begin(), good.begin() + 9);
  // Seven characters end right after cid1, so the frame is split inside its header.
  const std::vector<unsigned char> split_a(good.begin(), good.begin() + 7), split_b(good.begin() + 7, good.end());
  Builder b;
  b.add(Kind::ToUnit, 0, frame(0x40, 0x41, {1}))
      .add(Kind::FromUnit, 5, good)                               // a good answer
      .add(Kind::ToUnit, 10, frame(0x41, 0x41))
      .add(Kind::FromUnit, 12, bad_sum)                           // checksum bad
      .add(Kind::ToUnit, 20, frame(0x42, 0x44))
      .add(Kind::FromUnit, 21, bytes("\x01\x02zz") + rtn)         // noise, then RTN 06
      .add(Kind::ToUnit, 30, frame(0x40, 0x41, {1}))              // lost
      .add(Kind::ToUnit, 1030, frame(0x40, 0x41, {1}))
      .add(Kind::FromUnit, 1031, cut)                             // truncated
      .add(Kind::ToUnit, 2031, frame(0x40, 0x41, {1}))
      .add(Kind::FromUnit, 2040, split_a)                         // in two pieces
      .add(Kind::FromUnit, 2190, split_b)
      .add(Kind::ToUnit, 2200, frame(0x40, 0x43, {1}))
      .add(Kind::FromUnit, 2201, cut + good);                     // cut off by a new frame
  const auto items = answers(traceview::items_of(b.t));
  // Seven commands give ten items: the noise before the RTN, the partial frame before its
  // no-answer mark and the partial one before the last frame are items of their own.
  ASSERT_EQ(items.size(), 10u);

  EXPECT_EQ(items[0].type, Item::Frame);
  EXPECT_EQ(items[0].checksum, "ok");
  EXPECT_EQ(items[0].cid1, 0x40);
  EXPECT_EQ(items[0].cid2, 0x00);
  EXPECT_EQ(items[0].length, yd1363::length_word(2));
  EXPECT_EQ(items[0].info, "0102");
  EXPECT_DOUBLE_EQ(items[0].answer_ms, 5.0);

  EXPECT_EQ(items[1].type, Item::Frame);
  EXPECT_EQ(items[1].checksum, "bad");
  EXPECT_NE(items[1].problem.find("CHKSUM"), std::string::npos) << items[1].problem;

  EXPECT_EQ(items[2].type, Item::Noise);
  EXPECT_EQ(items[2].bytes, bytes("\x01\x02zz"));
  EXPECT_EQ(items[3].type, Item::Frame);
  EXPECT_EQ(items[3].cid2, 0x06);  // RTN
  EXPECT_EQ(items[3].checksum, "ok");

  // Nothing came between the commands at 30 and 1030 ms. The mark carries the codes of the command
  // left waiting, hence 0x41 and not a return code.
  EXPECT_EQ(items[4].type, Item::NoAnswer);
  EXPECT_FALSE(items[4].partial_seen);
  EXPECT_EQ(items[4].cid1, 0x40);
  EXPECT_EQ(items[4].cid2, 0x41);

  EXPECT_EQ(items[5].type, Item::Partial);
  EXPECT_EQ(items[5].bytes, cut);
  EXPECT_EQ(items[5].cid1, 0x40);
  // A partial frame does not count as an answer, so the command at 1030 ms is marked too, with
  // partial_seen telling it from a silent line.
  EXPECT_EQ(items[6].type, Item::NoAnswer);
  EXPECT_TRUE(items[6].partial_seen);

  EXPECT_EQ(items[7].type, Item::Frame);
  EXPECT_EQ(items[7].checksum, "ok");
  EXPECT_EQ(items[7].reads, 2);
  // The time runs to the read that completes the frame, 2190 - 2031 = 159 ms, not to the first
  // piece at 2040.
  EXPECT_DOUBLE_EQ(items[7].answer_ms, 159.0);

  EXPECT_EQ(items[8].type, Item::Partial);
  EXPECT_EQ(items[8].problem, "cut off by the start of another frame");
  EXPECT_EQ(items[9].type, Item::Frame);
  EXPECT_EQ(items[9].checksum, "ok");
  // The whole frame after the partial one answers the command: no time-out.
  EXPECT_DOUBLE_EQ(items[9].answer_ms, 1.0);
}

TEST(TraceView, StatsCountPerCommandPair) {
  auto bad_sum = frame(0x40, 0x00);
  bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
  Builder b;
  b.add(Kind::ToUnit, 0, frame(0x40, 0x41, {1}))
      .add(Kind::FromUnit, 10, frame(0x40, 0x00))
      .add(Kind::ToUnit, 100, frame(0x40, 0x41, {1}))
      .add(Kind::FromUnit, 130, frame(0x40, 0x00))
      .add(Kind::ToUnit, 200, frame(0x40, 0x41, {1}))
      .add(Kind::FromUnit, 220, bad_sum)
      .add(Kind::ToUnit, 300, frame(0x41, 0x41))  // lost, the trace ends
      ;
  const auto stats = traceview::stats_of(traceview::items_of(b.t));
  ASSERT_EQ(stats.size(), 2u);
  // The key is the pair of the command. The answers carry 0x40 and 0x00 but are counted under the
  // command they follow.
  const auto& s = stats.at({0x40, 0x41});
  EXPECT_EQ(s.commands, 3);
  EXPECT_EQ(s.answers, 2);
  EXPECT_EQ(s.bad_frames, 1);
  EXPECT_EQ(s.timeouts, 0);  // the bad frame answered it
  // The bad frame came after 20 ms, yet its time is left out: the times kept are 10 and 30 ms.
  EXPECT_EQ(s.answer_times.count(), 2);
  // With two times the 50th percentile is the first in rank, 10 ms, not the mean of 20.
  EXPECT_EQ(s.answer_times.percentile(50), 10.0);
  EXPECT_EQ(s.answer_times.percentile(100), 30.0);
  EXPECT_EQ(s.answer_times.max(), 30.0);
  const auto& lost = stats.at({0x41, 0x41});
  EXPECT_EQ(lost.commands, 1);
  EXPECT_EQ(lost.answers, 0);
  // The end of the trace closes a waiting command as timed out.
  EXPECT_EQ(lost.timeouts, 1);
}

// Answer times kept as counts: exact below 10 ms, to four significant
// digits above, the maximum exact, in a bounded number of counts.
TEST(TraceView, AnswerTimesAsCounts) {
  traceview::AnswerTimes a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.percentile(50), 0);
  for (int i = 1; i <= 10; ++i) a.add(i);
  a.add(-1);  // no answer time: not counted
  EXPECT_EQ(a.count(), 10);
  EXPECT_EQ(a.percentile(50), 5);
  EXPECT_EQ(a.percentile(95), 10);
  // Rank 0 does not exist, so the 0th percentile gives the smallest time.
  EXPECT_EQ(a.percentile(0), 1);
  traceview::AnswerTimes fine;
  // Down to a microsecond, times below 10 ms must come back unchanged.
  fine.add(9.999);
  fine.add(0.001);
  EXPECT_DOUBLE_EQ(fine.percentile(100), 9.999);
  EXPECT_DOUBLE_EQ(fine.percentile(50), 0.001);
  traceview::AnswerTimes coarse;
  coarse.add(1234.5678);
  EXPECT_NEAR(coarse.percentile(50), 1234.5678, 1234.5678e-3);
  // A coarse time may come back a little too low but never above the real one; the maximum is kept
  // apart and stays exact.
  EXPECT_LE(coarse.percentile(50), 1234.5678);
  EXPECT_EQ(coarse.max(), 1234.5678);
  // A million different times from 0 to 1000 s.
  traceview::AnswerTimes many;
  // The factor moves the times off whole milliseconds, so nearly every one is different and the
  // counts have to merge neighbours.
  for (int i = 0; i < 1000000; ++i) many.add(i * 1.000001);
  EXPECT_EQ(many.count(), 1000000);
  // The middle rank, 500000, belongs to i = 499999, which is about 499999.5 ms; a thousandth of
  // that is allowed as error.
  EXPECT_NEAR(many.percentile(50), 499999.5, 499999.5e-3);
  EXPECT_DOUBLE_EQ(many.max(), 999999 * 1.000001);
}

TEST(TraceView, PercentilesByNearestRank) {
  const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The result is a member of the list, without interpolation: rank 5 of 10 gives 5, not 5.5.
  EXPECT_EQ(traceview::percentile(v, 50), 5);
  // 95 percent of ten is 9.5, rounded up to rank 10.
  EXPECT_EQ(traceview::percentile(v, 95), 10);
  EXPECT_EQ(traceview::percentile(v, 100), 10);
  EXPECT_EQ(traceview::percentile({7}, 50), 7);
  EXPECT_EQ(traceview::percentile({}, 95), 0);
}

TEST(TraceView, NoiseWithoutAnyFrameAndSettingsAreShown) {
  trace::TraceFile t;
  Builder b;
  trace::LineSettings s;
  s.baud = 2400;
  s.parity = PARITY_ODD;
  b.add(Kind::Opened, 0).add(Kind::Settings, 0, trace::encode_settings(s));
  // Neither byte can start a frame, and no frame follows to set the noise off, so it has to be
  // given out by the time the line closes.
  b.add(Kind::FromUnit, 3, bytes("\xff\xfe")).add(Kind::Closed, 9);
  const auto items = traceview::items_of(b.t);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].type, Item::Settings);
  EXPECT_EQ(items[1].settings.baud, 2400u);
  EXPECT_NE(traceview::text_line(items[1]).find("2400 baud, parity odd"), std::string::npos);
  EXPECT_EQ(items[2].type, Item::Noise);
  // The text line separates the bytes with spaces while the JSON line writes them as one hex
  // string.
  EXPECT_NE(traceview::text_line(items[2]).find("NOISE 2 byte(s): FF FE"), std::string::npos);
  EXPECT_NE(traceview::json_line(items[2]).find("\"bytes\":\"FFFE\""), std::string::npos);
  EXPECT_EQ(items[3].type, Item::Closed);
}

}  // namespace
