// DC distribution decoders, for both DC units: the same answers must give
// the same result in dcDist (unit 1) and dcDist2 (unit 2) and touch nothing
// else.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/decoder_check.h"

using namespace norvtest;

namespace {

// Offsets within one unit's structure. Both units use the same type, so adding kDcDist or kDcDist2
// is all that separates their expectations.
constexpr std::size_t kV = offsetof(norv_dc_t, dc_v);
constexpr std::size_t kI = offsetof(norv_dc_t, dc_i);
constexpr std::size_t kMCount = offsetof(norv_dc_t, m_count);
constexpr std::size_t kM = offsetof(norv_dc_t, m);
constexpr std::size_t kNCount = offsetof(norv_dc_t, n_count);
constexpr std::size_t kN = offsetof(norv_dc_t, n);
constexpr std::size_t kPCount = offsetof(norv_dc_t, p_count);
constexpr std::size_t kP = offsetof(norv_dc_t, p);
constexpr std::size_t kAlarm = offsetof(norv_dc_t, alarm);
constexpr std::size_t kACount = offsetof(norv_dc_t, alert_m_count);
constexpr std::size_t kAlertM = offsetof(norv_dc_t, alert_m);
constexpr std::size_t kBCount = offsetof(norv_dc_t, alert_p_count);
constexpr std::size_t kAlertP = offsetof(norv_dc_t, alert_p);

struct Unit {
  const char* name;
  Decoder analog;
  Decoder alarm;
  // Start of this unit's structure in the record; the builders add their field offsets to it.
  std::size_t base;
};
const std::vector<Unit> kUnits = {
    {"unit 1", &Driver::parse42_41, &Driver::parse42_44, kDcDist},
    {"unit 2", &Driver::parse42_41_2, &Driver::parse42_44_2, kDcDist2},
};

// A value group of `count` values: stored one by one when `stored`,
// otherwise stepped over.
void group(AnswerMap& m, std::size_t count_off, std::size_t values_off, unsigned count, bool stored,
           float first) {
  // The count is recorded even when the values behind it are not, so a stored count can be larger
  // than the group's capacity.
  m.byte_to(count, count_off);
  for (unsigned i = 0; i < count; ++i) {
    if (stored)
      m.value_to(first + i, values_off + 4 * i);
    else
      m.f32(first + i);
  }
}

// Voltage and current (factor 1), then the groups M, N and P.
AnswerMap analog(std::size_t base, unsigned m_n, unsigned n_n, unsigned p_n) {
  AnswerMap m;
  m.value_to(53.5f, base + kV).value_to(12.25f, base + kI);
  // M and N are kept whole up to 3 and 6 values and otherwise skipped whole. The answer takes 11 +
  // 4 * (M + N + P) bytes: with M 4, the count of N sits at 8 + 1 + 16 = 25.
  group(m, base + kMCount, base + kM, m_n, m_n <= 3, 1.0f);
  group(m, base + kNCount, base + kN, n_n, n_n <= 6, 100.0f);
  // P is noted as stored without a limit, so p_n must stay at 5 or below. Larger counts behave
  // differently and have their own test.
  group(m, base + kPCount, base + kP, p_n, true, 200.0f);
  return m;
}

struct Case {
  const char* name;
  // Takes the base so that one case serves both units; run() builds the answer anew for each of
  // them.
  std::function<AnswerMap(std::size_t base)> build;
  int consumed;
};

class DcDecoders : public ::testing::Test {
 protected:
  void run(bool analog_answers, const std::vector<Case>& cases) {
    for (const Unit& u : kUnits) {
      SCOPED_TRACE(u.name);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnswerMap m = c.build(u.base);
        ASSERT_EQ(c.consumed, m.size()) << "the case's answer is not the intended length";
        check_answer(dev, analog_answers ? u.analog : u.alarm, m, filled_image(0xA5));
      }
    }
  }
  norv_538 dev;
};

// ---- parse42_41 / parse42_41_2 ----------------------------------------------

TEST_F(DcDecoders, AnalogAnswers) {
  const std::vector<Case> cases = {
      {"M 2, N 3, P 0", [](std::size_t b) { return analog(b, 2, 3, 0); }, 31},
      {"capacities M 3, N 6, P 5", [](std::size_t b) { return analog(b, 3, 6, 5); }, 67},
      {"M 4 stepped over, N read at position 25", [](std::size_t b) { return analog(b, 4, 1, 1); },
       11 + 16 + 4 + 4},
      {"N 7 stepped over", [](std::size_t b) { return analog(b, 0, 7, 2); }, 11 + 28 + 8},
      {"M and N 255 stepped over", [](std::size_t b) { return analog(b, 255, 255, 0); }, 11 + 2040},
      {"markers: as received except in P, where they are -0.1",
       [](std::size_t b) {
         // Equal-byte markers are replaced in P alone, by -0.1. Voltage, current, M and N keep
         // them bit for bit, so a reader of those fields has to recognise the markers itself.
         // Within P, four zero bytes stay 0.0 and 20 20 21 20 is copied.
         AnswerMap m;
         m.marker_to(0xFF, b + kV, {0xFF, 0xFF, 0xFF, 0xFF});
         m.marker_to(0x20, b + kI, {0x20, 0x20, 0x20, 0x20});
         m.byte_to(1, b + kMCount).marker_to(0xFF, b + kM, {0xFF, 0xFF, 0xFF, 0xFF});
         m.byte_to(1, b + kNCount).marker_to(0x7F, b + kN, {0x7F, 0x7F, 0x7F, 0x7F});
         m.byte_to(4, b + kPCount);
         m.marker_to(0xFF, b + kP, minus_tenth_bytes());
         m.marker_to(0x00, b + kP + 4, zero_bytes());
         m.marker_to(0x20, b + kP + 8, minus_tenth_bytes());
         m.raw_to({0x20, 0x20, 0x21, 0x20}, b + kP + 12, {0x20, 0x20, 0x21, 0x20});
         return m;
       },
       35},
  };
  run(true, cases);
}

// More user-defined values than the record holds: the rest of the answer is
// taken as consumed, whatever its length, once the count byte was read.
TEST_F(DcDecoders, AnalogUserCountAboveCapacityConsumesTheLength) {
  for (const Unit& u : kUnits) {
    SCOPED_TRACE(u.name);
    for (unsigned p : {6u, 255u}) {
      AnswerMap m;
      m.value_to(53.5f, u.base + kV).value_to(2.0f, u.base + kI);
      group(m, u.base + kMCount, u.base + kM, 1, true, 1.0f);
      group(m, u.base + kNCount, u.base + kN, 0, true, 0.0f);
      m.byte_to(p, u.base + kPCount);
      // Here 8 + 5 + 1 + 1 = 15 bytes: the two floats, M with one value, the empty N and the count
      // of P.
      const int through_count = m.size();
      m.fill(4 * 6, 0xFF);  // the values, never read
      const Image before = filled_image(0xA5);
      StdoutCapture quiet;
      for (int len = 0; len <= m.size(); ++len) {
        // Restored for each length, because fields written by the previous round would otherwise
        // hide a missing write.
        set_image(dev.record, before);
        const int r = decode_exact(dev, u.analog, m.bytes, len);
        // Up to 14 bytes the count of P is not reached and the result is -1. From 15 on it equals
        // len, so even p 255, which announces 1020 bytes, returns 39 when 39 are given.
        EXPECT_EQ(len < through_count ? -1 : len, r) << "p " << p << " len " << len;
        EXPECT_EQ("", image_diff(m.expect(before, len), image_of(dev.record))) << "p " << p << " len " << len;
      }
    }
  }
}

TEST_F(DcDecoders, CurrentIsScaledByTheFactor) {
  struct Row {
    int adjust;
    // Input and expectation are bytes, not floats: a NaN never compares equal to itself, and its
    // exact bits are what the last row checks.
    std::array<unsigned char, 4> current;
    std::array<unsigned char, 4> stored;
    // nullptr leaves the printed text unchecked, as for the marker and the NaN.
    const char* line;
  };
  // The stored current is the received one times the factor: 2.5 * 10 = 25.0, which is 00 00 C8 41
  // in memory. Factor 0 gives 0.0 and a negative factor turns the sign. The printed line shows the
  // scaled value.
  const std::vector<Row> rows = {
      {10, f32_arr(2.5f), {0x00, 0x00, 0xC8, 0x41}, "parse42_41 53.500000 25.000000\n"},
      {1, f32_arr(2.5f), f32_arr(2.5f), "parse42_41 53.500000 2.500000\n"},
      {0, f32_arr(2.5f), zero_bytes(), "parse42_41 53.500000 0.000000\n"},
      {-2, f32_arr(1.5f), f32_arr(-3.0f), "parse42_41 53.500000 -3.000000\n"},
      {1, {0x20, 0x20, 0x20, 0x20}, {0x20, 0x20, 0x20, 0x20}, nullptr},
      {1, {0x01, 0x00, 0x80, 0x7F}, {0x01, 0x00, 0x80, 0x7F}, nullptr},  // a NaN kept bit for bit
  };
  for (const Unit& u : kUnits) {
    SCOPED_TRACE(u.name);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.adjust);
      // One factor serves both units, so the same rows must hold for either decoder.
      dev.dc_i_adjust = row.adjust;
      AnswerMap m;
      m.value_to(53.5f, u.base + kV).raw_to(row.current, u.base + kI, row.stored);
      m.byte_to(0, u.base + kMCount).byte_to(0, u.base + kNCount).byte_to(0, u.base + kPCount);
      check_answer(dev, u.analog, m, filled_image(0xA5));
      if (row.line) {
        StdoutCapture out;
        EXPECT_EQ(m.size(), (dev.*u.analog)(m.bytes.data(), m.size()));
        EXPECT_EQ(row.line, out.text());
      }
    }
  }
}

// ---- parse42_44 / parse42_44_2 ----------------------------------------------

AnswerMap alarm(std::size_t base, unsigned a, unsigned b) {
  AnswerMap m;
  m.byte_to(0x5A, base + kAlarm);
  m.byte_to(a, base + kACount);
  for (unsigned i = 0; i < a; ++i) {
    // Unlike the analog groups, an oversized group is cut and not dropped: the first 64 bytes are
    // kept and the rest must be consumed without a trace. The recorded count stays at the full
    // number received.
    if (i < 64)
      m.byte_to(i + 1, base + kAlertM + i);
    else
      m.u8(0xEE);
  }
  m.byte_to(b, base + kBCount);
  for (unsigned i = 0; i < b; ++i) {
    // The second group keeps 13 bytes. Its values start at 0x80, above the 1 to 64 stored for the
    // first group, so bytes landing in the wrong group are noticed.
    if (i < 13)
      m.byte_to(0x80 + i, base + kAlertP + i);
    else
      m.u8(0xDD);
  }
  return m;
}

TEST_F(DcDecoders, AlarmAnswers) {
  // The length is 3 + A + B: the alarm byte, two counts and both runs in full, so 70 and 2 make 75
  // although six bytes of the first group are dropped.
  const std::vector<Case> cases = {
      {"A 70, B 2: first 64 bytes kept, B read at position 72",
       [](std::size_t b) { return alarm(b, 70, 2); }, 75},
      {"B 20: first 13 bytes kept", [](std::size_t b) { return alarm(b, 0, 20); }, 23},
      {"empty groups", [](std::size_t b) { return alarm(b, 0, 0); }, 3},
      {"capacities exactly", [](std::size_t b) { return alarm(b, 64, 13); }, 80},
      {"longest groups", [](std::size_t b) { return alarm(b, 255, 255); }, 513},
  };
  run(false, cases);
}

TEST_F(DcDecoders, AnalogPrintsOneLinePerUnit) {
  Bytes b;
  b.f32(48.25f).f32(-1.5f).u8(0).u8(0).u8(0);
  for (const Unit& u : kUnits) {
    StdoutCapture out;
    EXPECT_EQ(11, (dev.*u.analog)(b.data(), b.size()));
    // Both units print the same "parse42_41" prefix, so the text alone does not tell which unit
    // was decoded.
    EXPECT_EQ("parse42_41 48.250000 -1.500000\n", out.text()) << u.name;
  }
}

}  // namespace
