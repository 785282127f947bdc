// AC distribution decoders: analog values, switch status, alarm status.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/decoder_check.h"

using namespace norvtest;

namespace {

// Offsets within a single channel entry. Add ac_channel(k) to turn one into a place in the record
// image.
constexpr std::size_t kA = offsetof(norv_ac_channel_t, a);
constexpr std::size_t kB = offsetof(norv_ac_channel_t, b);
constexpr std::size_t kC = offsetof(norv_ac_channel_t, c);
constexpr std::size_t kF = offsetof(norv_ac_channel_t, f);
constexpr std::size_t kUserCount = offsetof(norv_ac_channel_t, p40_41_count);
constexpr std::size_t kAlarm = offsetof(norv_ac_channel_t, alarm);
constexpr std::size_t kAlarmUserCount = offsetof(norv_ac_channel_t, p40_44_count);
constexpr std::size_t kAlarmUser = offsetof(norv_ac_channel_t, p40_44);

// These offsets already contain kAcDist and are used as they stand, unlike the entry offsets
// above. Taking them from offsetof keeps the expected image in step with the struct layout.
constexpr std::size_t kTail = kAcDist + offsetof(norv_ac_t, tail);
constexpr std::size_t kChannelCount = kAcDist + offsetof(norv_ac_t, channel_count);
constexpr std::size_t kAirlockCount = kAcDist + offsetof(norv_ac_t, airlock_count);
constexpr std::size_t kAirlock = kAcDist + offsetof(norv_ac_t, airlock);
constexpr std::size_t kStatusUserCount = kAcDist + offsetof(norv_ac_t, p40_43_count);
constexpr std::size_t kStatusUser = kAcDist + offsetof(norv_ac_t, p40_43);
constexpr std::size_t kTailAlarm = kAcDist + offsetof(norv_ac_t, tail_alarm);

// An analog channel block with ordinary values and u user-defined values
// (always stepped over: the record has none). Blocks 0 and 1 land in the
// record's entries, later ones nowhere.
void analog_block(AnswerMap& m, int k, float a, float b, float c, float f, unsigned u) {
  // A block takes 17 bytes, four floats and a count, plus 4 * u. The *_to calls add bytes to the
  // answer and note where they must land in the record; f32, u8 and fill add bytes that must leave
  // no trace there.
  if (k < 2) {
    const std::size_t e = ac_channel(k);
    m.value_to(a, e + kA).value_to(b, e + kB).value_to(c, e + kC).value_to(f, e + kF);
    // The count is stored even though the values it announces are dropped.
    m.byte_to(u, e + kUserCount);
  } else {
    m.f32(a).f32(b).f32(c).f32(f).u8(u);
  }
  // The filler 0x11 differs from the 0xA5 the record is preset with, so a decoder that copied
  // these values instead of skipping them would change the image.
  m.fill(4 * u, 0x11);
}

// The tail is 12 bytes right behind the last block, so its position depends on the channel count
// and on every block's user-defined count.
void analog_tail(AnswerMap& m, float t0, float t1, float t2) {
  m.value_to(t0, kTail).value_to(t1, kTail + 4).value_to(t2, kTail + 8);
}

struct Case {
  const char* name;
  // Yields the answer bytes together with the record contents they must produce, so the two cannot
  // drift apart.
  std::function<AnswerMap()> build;
  int consumed;  // bytes the whole answer must consume
};

class AcDecoders : public ::testing::Test {
 protected:
  void run(Decoder d, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const AnswerMap m = c.build();
      // Compares the builder with a length worked out by hand. Without it, a slip in the builder
      // could shift the bytes and the expectation alike.
      ASSERT_EQ(c.consumed, m.size()) << "the case's answer is not the intended length";
      // Presetting the record to 0xA5 makes a field that must keep its bytes distinguishable from
      // one that was cleared.
      check_answer(dev, d, m, filled_image(0xA5));
    }
  }
  norv_538 dev;
};

// ---- parse40_41 -----------------------------------------------------------

TEST_F(AcDecoders, AnalogAnswers) {
  // The lengths add up as 1 for the count, 17 for each channel block, 4 for each user-defined
  // value and 12 for the tail. Two plain channels make 1 + 34 + 12 = 47; three with a single extra
  // value make 1 + 51 + 4 + 12 = 68.
  const std::vector<Case> cases = {
      {"two channels, no user-defined values",
       [] {
         AnswerMap m;
         m.byte_to(2, kChannelCount);
         analog_block(m, 0, 230.0f, 231.0f, 229.0f, 50.0f, 0);
         analog_block(m, 1, 220.5f, 221.5f, 222.5f, 49.9f, 0);
         analog_tail(m, 1.0f, 2.0f, 3.0f);
         return m;
       },
       47},
      {"one channel: entry 2 keeps its bytes",
       [] {
         AnswerMap m;
         m.byte_to(1, kChannelCount);
         analog_block(m, 0, 230.0f, 231.0f, 229.0f, 50.0f, 0);
         analog_tail(m, 4.0f, 5.0f, 6.0f);
         return m;
       },
       30},
      {"no channel: count and tail only",
       [] {
         AnswerMap m;
         m.byte_to(0, kChannelCount);
         analog_tail(m, 7.0f, 8.0f, 9.0f);
         return m;
       },
       13},
      {"invalid markers: 0.0 in the channel values, -0.1 in the tail",
       [] {
         AnswerMap m;
         m.byte_to(2, kChannelCount);
         const std::size_t e0 = ac_channel(0), e1 = ac_channel(1);
         // Four equal bytes count as a marker here and are replaced by 0.0. The bytes 20 20 20 21
         // differ in the last place and are copied as an ordinary float.
         m.marker_to(0x20, e0 + kA, zero_bytes());
         m.marker_to(0xFF, e0 + kB, zero_bytes());
         m.marker_to(0x00, e0 + kC, zero_bytes());  // four zero bytes: an ordinary 0.0
         m.raw_to({0x20, 0x20, 0x20, 0x21}, e0 + kF, {0x20, 0x20, 0x20, 0x21});  // not all equal
         m.byte_to(0, e0 + kUserCount);
         m.marker_to(0x7F, e1 + kA, zero_bytes());
         // As a float, -0.0 compares equal to 0.0, so the expectation is given in bytes to show
         // that the sign bit survives.
         m.raw_to({0, 0, 0, 0x80}, e1 + kB, {0, 0, 0, 0x80});  // -0.0 is copied
         m.marker_to(0x01, e1 + kC, zero_bytes());
         m.value_to(50.0f, e1 + kF);
         m.byte_to(0, e1 + kUserCount);
         m.marker_to(0xFF, kTail, minus_tenth_bytes());
         // Four zero bytes are equal too, yet they stay 0.0 in the tail, where the neighbouring
         // 0xFF and 0x01 markers become -0.1. The tail thus keeps "invalid" apart from a real
         // zero, which the channel values do not.
         m.marker_to(0x00, kTail + 4, zero_bytes());
         m.marker_to(0x01, kTail + 8, minus_tenth_bytes());
         return m;
       },
       47},
      {"user-defined values are stepped over and the next block follows",
       [] {
         AnswerMap m;
         m.byte_to(2, kChannelCount);
         analog_block(m, 0, 230.0f, 231.0f, 229.0f, 50.0f, 2);
         // 255 values take 1020 bytes, a distance that does not fit into the count's own byte
         // width.
         analog_block(m, 1, 220.0f, 221.0f, 222.0f, 49.0f, 255);
         analog_tail(m, 1.5f, 2.5f, 3.5f);
         return m;
       },
       47 + 8 + 1020},
      {"three channels: the third is stepped over with its own values, the tail still read",
       [] {
         AnswerMap m;
         m.byte_to(3, kChannelCount);
         analog_block(m, 0, 230.0f, 231.0f, 229.0f, 50.0f, 0);
         analog_block(m, 1, 220.0f, 221.0f, 222.0f, 49.0f, 0);
         // The third block has no entry in the record, but its count still has to be read:
         // ignoring it would start the tail 4 bytes early.
         analog_block(m, 2, 210.0f, 211.0f, 212.0f, 48.0f, 1);
         analog_tail(m, 1.0f, 2.0f, 3.0f);
         return m;
       },
       68},
  };
  run(&Driver::parse40_41, cases);
}

TEST_F(AcDecoders, AnalogWithMaximumChannelCountReadsAllBlocks) {
  AnswerMap m;
  m.byte_to(255, kChannelCount);
  // The first float differs from block to block, so a later block written over entry 0 or 1 would
  // show. Block 200 carries three user-defined values, which puts 12 more bytes in front of the
  // remaining blocks.
  for (int k = 0; k < 255; ++k) analog_block(m, k, 200.0f + k, 1.0f, 2.0f, 50.0f, k == 200 ? 3 : 0);
  analog_tail(m, 1.0f, 2.0f, 3.0f);
  const Image before = filled_image(0xA5);
  set_image(dev.record, before);
  int r = 0;
  {
    // The inner scope ends the capture before the checks below run.
    StdoutCapture quiet;
    r = dev.parse40_41(m.bytes.data(), m.size());
  }
  // Count, 255 plain blocks, block 200's 12 extra bytes and the tail: 1 + 4335 + 12 + 12 = 4360.
  EXPECT_EQ(1 + 255 * 17 + 12 + 12, r);
  EXPECT_EQ("", image_diff(m.expect(before), image_of(dev.record)));
  // The count is kept as received, not limited to the two entries that exist, so it must not be
  // used as a bound when reading them.
  EXPECT_EQ(255, dev.record.acDist.channel_count);
}

TEST_F(AcDecoders, AnalogPrintsEveryBlockRead) {
  AnswerMap m;
  m.u8(3);
  m.f32(230.0f).f32(1).f32(2).f32(50).u8(0);
  // The raw line shows the marker bytes as received and the value line shows the 0 they were
  // replaced by.
  m.fill(4, 0x20).f32(1).f32(2).f32(50).u8(2).fill(8, 0);
  m.f32(229.5f).f32(1).f32(2).f32(50).u8(1).fill(4, 0);
  m.f32(1).f32(2).f32(3);
  StdoutCapture out;
  const int r = dev.parse40_41(m.bytes.data(), m.size());
  // Bytes appear in hex without leading zeros, so 230.0f reads "0 0 66 43". The count line is left
  // out for the first block, whose count is 0, and the third block is printed although the record
  // does not keep it.
  EXPECT_EQ(
      "parse40_41 channel_count is 3\n"
      "a 0 0 66 43\n"
      "parse40_41 acChannel.a is 230\n"
      "a 20 20 20 20\n"
      "parse40_41 acChannel.a is 0\n"
      "acChannel.p40_41_count 2\n"
      "a 0 80 65 43\n"
      "parse40_41 acChannel.a is 229.5\n"
      "acChannel.p40_41_count 1\n",
      out.text());
  EXPECT_EQ(m.size(), r);
}

TEST_F(AcDecoders, AnalogValueLineUsesDefaultFloatFormat) {
  struct Row {
    float a;
    const char* shown;
  };
  const std::vector<Row> rows = {
      {1234567.0f, "1.23457e+06"}, {219.123456f, "219.123"}, {-0.0f, "-0"}, {0.5f, "0.5"}};
  for (const Row& row : rows) {
    Bytes b;
    b.u8(1).f32(row.a).f32(0).f32(0).f32(0).u8(0).f32(0).f32(0).f32(0);
    StdoutCapture out;
    dev.parse40_41(b.data(), b.size());
    const std::string text = out.text();
    // The line break belongs to the search text and pins the end of the number: "219.123456" would
    // not pass for "219.123".
    EXPECT_NE(std::string::npos, text.find(std::string("parse40_41 acChannel.a is ") + row.shown + "\n"))
        << text;
  }
}

TEST_F(AcDecoders, AnalogShortAnswerAgainstTheSpecExample) {
  // n = 2, U = 0: 47 bytes; 47 passes, 46 is refused.
  Bytes b;
  b.u8(2);
  for (int k = 0; k < 2; ++k) b.f32(230).f32(230).f32(230).f32(50).u8(0);
  b.f32(1).f32(2).f32(3);
  ASSERT_EQ(47, b.size());
  StdoutCapture quiet;
  EXPECT_EQ(47, decode_exact(dev, &Driver::parse40_41, b, 47));
  EXPECT_EQ(-1, decode_exact(dev, &Driver::parse40_41, b, 46));
}

// ---- parse40_43 -----------------------------------------------------------

TEST_F(AcDecoders, SwitchStatusAnswers) {
  // The layout is a count and that many switch bytes, then a count and that many user-defined
  // bytes. Up to eight switch bytes are kept. Three user-defined bytes are stored, but a run of 5
  // is skipped whole, not cut to its first three, and its count is still recorded.
  const std::vector<Case> cases = {
      {"two switch bytes and three user-defined bytes",
       [] {
         AnswerMap m;
         m.byte_to(2, kAirlockCount).bytes_to({0x01, 0x02}, kAirlock);
         m.byte_to(3, kStatusUserCount).bytes_to({0x0A, 0x0B, 0x0C}, kStatusUser);
         return m;
       },
       7},
      {"no switch byte, five user-defined bytes stepped over",
       [] {
         AnswerMap m;
         m.byte_to(0, kAirlockCount).byte_to(5, kStatusUserCount).fill(5, 0x77);
         return m;
       },
       7},
      {"eight switch bytes, the capacity",
       [] {
         AnswerMap m;
         m.byte_to(8, kAirlockCount).bytes_to({1, 2, 3, 4, 5, 6, 7, 8}, kAirlock);
         m.byte_to(3, kStatusUserCount).bytes_to({9, 10, 11}, kStatusUser);
         return m;
       },
       13},
      {"no user-defined byte",
       [] {
         AnswerMap m;
         m.byte_to(3, kAirlockCount).bytes_to({0x10, 0x20, 0x30}, kAirlock).byte_to(0, kStatusUserCount);
         return m;
       },
       5},
      {"user-defined run longer than the answer is refused",
       [] {
         AnswerMap m;
         m.byte_to(1, kAirlockCount).byte_to(0x55, kAirlock).byte_to(255, kStatusUserCount).fill(255, 0x66);
         return m;
       },
       258},
  };
  run(&Driver::parse40_43, cases);
}

TEST_F(AcDecoders, SwitchStatusCountAboveEightIsRefusedAtOnce) {
  for (unsigned s : {9u, 10u, 255u}) {
    SCOPED_TRACE(s);
    AnswerMap m;
    // The count itself is expected in the record although the answer is refused. The 0x03 filler
    // would serve as a plausible, fitting second count, so a decoder that read on would succeed
    // and fail this test.
    m.byte_to(s, kAirlockCount).fill(300, 0x03);  // enough bytes for any reading
    check_answer(dev, &Driver::parse40_43, m, filled_image(0xA5), -1);
  }
}

TEST_F(AcDecoders, SwitchStatusResultAgainstLength) {
  struct Row {
    const char* name;
    Bytes answer;
    int len;
    int result;
  };
  // A skipped run must be checked against the length just like a copied one: S 0, U 5 needs 2 + 5
  // = 7 bytes, and 6 gives -1 even though none of the five is stored.
  const std::vector<Row> rows = {
      {"S 2, U 3: exact", Bytes{2, 1, 2, 3, 7, 8, 9}, 7, 7},
      {"S 2, U 3: one short", Bytes{2, 1, 2, 3, 7, 8, 9}, 6, -1},
      {"S 0, U 5: exact", Bytes{0, 5, 1, 1, 1, 1, 1}, 7, 7},
      {"S 0, U 5: the stepped-over run ends beyond len", Bytes{0, 5, 1, 1, 1, 1, 1}, 6, -1},
      {"S 1, U 5: one short", Bytes{1, 0, 5, 1, 1, 1, 1, 1}, 7, -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.result, decode_exact(dev, &Driver::parse40_43, row.answer, row.len)) << row.name;
  }
}

// ---- parse40_44 -----------------------------------------------------------

void alarm_block(AnswerMap& m, int k, std::vector<unsigned> alarm, unsigned x, unsigned u) {
  const std::size_t e = ac_channel(k);
  // A block takes 6 + x + u bytes. Neither x nor its run goes into the record, whereas the count u
  // does.
  m.bytes_to(alarm, e + kAlarm).u8(x).fill(x, 0x99);
  m.byte_to(u, e + kAlarmUserCount);
  // The user-defined bytes are expected in the record for a count of 8 alone; a shorter run such
  // as 7 would fit and is nevertheless stepped over.
  if (u == 8) {
    std::vector<unsigned> user;
    for (unsigned i = 0; i < u; ++i) user.push_back(0x40 + i);
    m.bytes_to(user, e + kAlarmUser);
  } else {
    m.fill(u, 0x88);
  }
}

TEST_F(AcDecoders, AlarmAnswers) {
  // The leading count byte does not steer the decoding: with 2, 1 or 0 in it, two blocks are read
  // and then three tail bytes. Two blocks with u = 8 make 1 + 14 + 14 + 3 = 32.
  const std::vector<Case> cases = {
      {"two blocks with eight user-defined bytes",
       [] {
         AnswerMap m;
         m.u8(2);
         alarm_block(m, 0, {1, 2, 3, 4}, 0, 8);
         alarm_block(m, 1, {5, 6, 7, 8}, 0, 8);
         m.bytes_to({0xA, 0xB, 0xC}, kTailAlarm);
         return m;
       },
       32},
      {"count byte 1: two blocks all the same; a run and 7 user-defined bytes stepped over",
       [] {
         AnswerMap m;
         m.u8(1);
         alarm_block(m, 0, {1, 0, 1, 0}, 3, 7);
         alarm_block(m, 1, {0, 1, 0, 1}, 0, 8);
         m.bytes_to({0xD, 0xE, 0xF}, kTailAlarm);
         return m;
       },
       34},
      {"longest runs",
       [] {
         AnswerMap m;
         m.u8(0);
         alarm_block(m, 0, {9, 9, 9, 9}, 255, 255);
         alarm_block(m, 1, {8, 8, 8, 8}, 255, 0);
         m.bytes_to({1, 2, 3}, kTailAlarm);
         return m;
       },
       1 + (6 + 255 + 255) + (6 + 255) + 3},
  };
  run(&Driver::parse40_44, cases);
}

TEST_F(AcDecoders, AlarmPrintsTheCountByte) {
  // The shortest full answer: the count, two blocks of 6 bytes with empty runs and a tail of 3
  // make 16. The printed 1 is the byte received, not the number of blocks read.
  Bytes b{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  StdoutCapture out;
  EXPECT_EQ(16, dev.parse40_44(b.data(), b.size()));
  EXPECT_EQ("channel is 1\n", out.text());
}

}  // namespace
