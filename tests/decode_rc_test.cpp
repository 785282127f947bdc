// Rectifier decoders: analog values, status, alarm status.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/decoder_check.h"

using namespace norvtest;

namespace {

// Counted from the start of the record. The offsets from kValue down count from the start of one
// module entry, so the builders below add rc_module(j) to them; the two kinds must not be mixed.
constexpr std::size_t kRcCommon = offsetof(norv_538_Data_t, rc_common);
constexpr std::size_t kRcCount = offsetof(norv_538_Data_t, rc_channel_count);
constexpr std::size_t kValue = offsetof(norv_rc_channel_t, value);
constexpr std::size_t kUserCount = offsetof(norv_rc_channel_t, p41_41_count);
constexpr std::size_t kUser = offsetof(norv_rc_channel_t, p41_41);
constexpr std::size_t kStatus = offsetof(norv_rc_channel_t, status);
constexpr std::size_t kStatusUserCount = offsetof(norv_rc_channel_t, p41_43_count);
constexpr std::size_t kStatusUser = offsetof(norv_rc_channel_t, p41_43);
constexpr std::size_t kAlarm = offsetof(norv_rc_channel_t, alarm);
constexpr std::size_t kAlarmUserCount = offsetof(norv_rc_channel_t, p41_44_count);
constexpr std::size_t kAlarmUser = offsetof(norv_rc_channel_t, p41_44);

// An analog module block: value and u user-defined values (stored when u is
// 4 and the module has an entry).
void analog_module(AnswerMap& m, int j, float value, unsigned u) {
  // The record has entries for modules 0 to 39. From 40 on the block goes into the answer with no
  // record offset, since the decoder has to read past it without storing it. A block is 4 + 1 + 4
  // * u bytes, so 13 for u = 2.
  if (j >= 40) {
    m.f32(value).u8(u).fill(4 * u, 0x11);
    return;
  }
  const std::size_t e = rc_module(j);
  m.value_to(value, e + kValue).byte_to(u, e + kUserCount);
  // The count byte is expected in the record whatever u is, the values just for u = 4. Module 1
  // gets 10, 11, 12 and 13, so a value stored under the wrong module or index differs from the
  // expected one.
  if (u == 4) {
    for (unsigned i = 0; i < u; ++i) m.value_to(10.0f * j + i, e + kUser + 4 * i);
  } else {
    m.fill(4 * u, 0x11);
  }
}

// A status block is three status bytes, a count and u user-defined bytes, 4 + u in all. The
// user-defined byte is stored when u is 1; for other counts the decoder has to step over u bytes
// to reach the next block.
void status_module(AnswerMap& m, int j, unsigned u) {
  if (j >= 40) {
    m.fill(3, 0x33).u8(u).fill(u, 0x44);
    return;
  }
  const std::size_t e = rc_module(j);
  m.bytes_to({j & 0xFFu, 0x10, 0x20}, e + kStatus).byte_to(u, e + kStatusUserCount);
  if (u == 1)
    m.byte_to(0x80 + j, e + kStatusUser);
  else
    m.fill(u, 0x44);
}

// An alarm block is one alarm byte, a count and u user-defined bytes, 2 + u in all, with the
// user-defined part stored when u is 4. The alarm byte 0x50 + j tells the modules apart.
void alarm_module(AnswerMap& m, int j, unsigned u) {
  if (j >= 40) {
    m.u8(0x55).u8(u).fill(u, 0x66);
    return;
  }
  const std::size_t e = rc_module(j);
  m.byte_to(0x50 + j, e + kAlarm).byte_to(u, e + kAlarmUserCount);
  if (u == 4)
    m.bytes_to({1, 2, 3, static_cast<unsigned>(j)}, e + kAlarmUser);
  else
    m.fill(u, 0x66);
}

struct Case {
  const char* name;
  int modules_in_record;  // rc_channel_count before the answer (status and alarm answers)
  std::function<AnswerMap()> build;
  // Written out by hand from the block sizes. run() compares it with the built answer, so a slip
  // in a builder stops the test before the decoder is called.
  int consumed;
};

class RcDecoders : public ::testing::Test {
 protected:
  void run(Decoder d, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const AnswerMap m = c.build();
      ASSERT_EQ(c.consumed, m.size()) << "the case's answer is not the intended length";
      // The fill lets bytes the decoder leaves alone be told from zeros it writes. The module
      // count is set after the fill, or the status and alarm decoders would find 0xA5, which is
      // 165 modules.
      Image before = filled_image(0xA5);
      before[kRcCount] = static_cast<unsigned char>(c.modules_in_record);
      check_answer(dev, d, m, before);
    }
  }
  norv_538 dev;
};

// ---- parse41_41 -----------------------------------------------------------

TEST_F(RcDecoders, AnalogAnswers) {
  const std::vector<Case> cases = {
      {"two modules with four user-defined values", 0,
       [] {
         AnswerMap m;
         m.u8(0x11).value_to(53.5f, kRcCommon).byte_to(2, kRcCount);
         analog_module(m, 0, 20.5f, 4);
         analog_module(m, 1, 21.5f, 4);
         return m;
       },
       48},
      {"three user-defined values are stepped over and the next block follows", 0,
       [] {
         AnswerMap m;
         m.u8(0).value_to(1.0f, kRcCommon).byte_to(2, kRcCount);
         // Module 0 takes 4 + 1 + 12 = 17 bytes. If its three values were not skipped in full,
         // module 1 would be read from the wrong place.
         analog_module(m, 0, 20.5f, 3);
         analog_module(m, 1, 21.5f, 4);
         return m;
       },
       6 + 17 + 21},
      {"four equal bytes in a user-defined value are 0.0; value and group value as received", 0,
       [] {
         AnswerMap m;
         m.u8(0).marker_to(0x20, kRcCommon, {0x20, 0x20, 0x20, 0x20}).byte_to(1, kRcCount);
         const std::size_t e = rc_module(0);
         m.marker_to(0x20, e + kValue, {0x20, 0x20, 0x20, 0x20}).byte_to(4, e + kUserCount);
         // Three different repeated bytes, all expected as 0.0 in user-defined values, while the
         // repeated 0x20 in the two fields above is expected unchanged.
         m.marker_to(0x7F, e + kUser, zero_bytes());
         m.marker_to(0x00, e + kUser + 4, zero_bytes());
         m.marker_to(0xFF, e + kUser + 8, zero_bytes());
         m.raw_to({0x12, 0x34, 0x56, 0x78}, e + kUser + 12, {0x12, 0x34, 0x56, 0x78});
         return m;
       },
       27},
      {"no module", 0,
       [] {
         AnswerMap m;
         m.u8(0).value_to(2.0f, kRcCommon).byte_to(0, kRcCount);
         return m;
       },
       6},
      {"41 modules: the 41st is stepped over with its own values", 0,
       [] {
         AnswerMap m;
         m.u8(0).value_to(2.0f, kRcCommon).byte_to(41, kRcCount);
         // The last block has two values where the others have four, so its length has to come
         // from its own count: 13 bytes, not 21.
         for (int j = 0; j < 41; ++j) analog_module(m, j, 20.0f + j, j == 40 ? 2 : 4);
         return m;
       },
       6 + 40 * 21 + 13},
      {"255 modules without user-defined values", 0,
       [] {
         AnswerMap m;
         m.u8(0).value_to(2.0f, kRcCommon).byte_to(255, kRcCount);
         for (int j = 0; j < 255; ++j) analog_module(m, j, 1.0f + j, 0);
         return m;
       },
       6 + 255 * 5},
  };
  run(&Driver::parse41_41, cases);
}

TEST_F(RcDecoders, AnalogPrintsTheModuleCount) {
  Bytes b;
  b.u8(0).f32(1.0f).u8(2).f32(1).u8(0).f32(2).u8(0);
  // The capture has to exist before the decoder runs, or the printed line would not be in its
  // text.
  StdoutCapture out;
  EXPECT_EQ(16, dev.parse41_41(b.data(), b.size()));
  EXPECT_EQ("parse 41_41 channel is 2\n", out.text());
}

// ---- parse41_43 -----------------------------------------------------------

TEST_F(RcDecoders, StatusAnswers) {
  const std::vector<Case> cases = {
      {"three modules in the record, the answer's own count says 2", 3,
       [] {
         AnswerMap m;
         m.u8(0).u8(2);
         // Three blocks of 5 bytes after the 2 leading ones make 17. A decoder going by the
         // answer's count of 2 would stop at 12.
         for (int j = 0; j < 3; ++j) status_module(m, j, 1);
         return m;
       },
       17},
      {"no module in the record", 0,
       [] {
         AnswerMap m;
         m.u8(0).u8(5);
         return m;
       },
       2},
      {"user-defined counts 0 and 2 stepped over, 1 stored", 3,
       [] {
         AnswerMap m;
         m.u8(0).u8(3);
         status_module(m, 0, 0);
         status_module(m, 1, 2);
         status_module(m, 2, 1);
         return m;
       },
       2 + 4 + 6 + 5},
      {"42 modules in the record: blocks 41 and 42 stepped over", 42,
       [] {
         AnswerMap m;
         m.u8(0).u8(42);
         for (int j = 0; j < 40; ++j) status_module(m, j, 1);
         status_module(m, 40, 3);
         status_module(m, 41, 0);
         return m;
       },
       2 + 40 * 5 + 7 + 4},
      {"255 modules in the record", 255,
       [] {
         AnswerMap m;
         m.u8(0).u8(255);
         for (int j = 0; j < 255; ++j) status_module(m, j, 0);
         return m;
       },
       2 + 255 * 4},
  };
  run(&Driver::parse41_43, cases);
}

// ---- parse41_44 -----------------------------------------------------------

TEST_F(RcDecoders, AlarmAnswers) {
  const std::vector<Case> cases = {
      {"four user-defined alarm bytes stored", 2,
       [] {
         AnswerMap m;
         m.u8(0).u8(2);
         alarm_module(m, 0, 4);
         alarm_module(m, 1, 4);
         return m;
       },
       14},
      {"five user-defined alarm bytes stepped over", 1,
       [] {
         AnswerMap m;
         m.u8(0).u8(1);
         // The count byte 5 is still expected in the record; the five bytes after it are not, as
         // just a count of 4 is stored.
         alarm_module(m, 0, 5);
         return m;
       },
       9},
      {"no module in the record", 0,
       [] {
         AnswerMap m;
         m.u8(0).u8(0);
         return m;
       },
       2},
      {"41 modules in the record: the 41st stepped over", 41,
       [] {
         AnswerMap m;
         m.u8(0).u8(41);
         for (int j = 0; j < 40; ++j) alarm_module(m, j, 4);
         alarm_module(m, 40, 1);
         return m;
       },
       2 + 40 * 6 + 3},
  };
  run(&Driver::parse41_44, cases);
}

// The status and alarm answers follow the module count of the last analog
// answer, not their own count byte.
TEST_F(RcDecoders, StatusFollowsTheAnalogModuleCount) {
  StdoutCapture quiet;
  Bytes analog;
  analog.u8(0).f32(1.0f).u8(3);
  for (int j = 0; j < 3; ++j) analog.f32(20.0f).u8(0);
  // Fatal on failure, because the status answer below is decoded by the module count this call
  // leaves in the record.
  ASSERT_EQ(analog.size(), dev.parse41_41(analog.data(), analog.size()));

  Bytes status{0, 2};
  // Module 2 gets first status byte 2 + 1 = 3 and user-defined byte 0x70 + 2 = 0x72. Both lie in
  // the third block, past the two that the answer's own count announces.
  for (int j = 0; j < 3; ++j) status.u8(j + 1).u8(0).u8(0).u8(1).u8(0x70 + j);
  EXPECT_EQ(17, dev.parse41_43(status.data(), status.size()));
  EXPECT_EQ(3, dev.record.rcChannel[2].status[0]);
  EXPECT_EQ(0x72, dev.record.rcChannel[2].p41_43[0]);

  // A later analog answer with one module: the status answer has one block.
  Bytes analog1;
  analog1.u8(0).f32(1.0f).u8(1).f32(20.0f).u8(0);
  ASSERT_EQ(11, dev.parse41_41(analog1.data(), analog1.size()));
  // The count byte says 3 but one block follows: alarm 0x0F, count 4 and four bytes, 2 + 6 = 8 in
  // all. Going by 3, or by the earlier analog count, would run past the end.
  Bytes alarm{0, 3, 0x0F, 4, 1, 2, 3, 4};
  EXPECT_EQ(8, dev.parse41_44(alarm.data(), alarm.size()));
  EXPECT_EQ(0x0F, dev.record.rcChannel[0].alarm);
}

}  // namespace
