// Number texts of the alarm value texts: the 9-digit DC voltage text and the
// default stream notation of the AC texts.
#include "device/number_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <string>
#include <vector>

namespace {

// Compares the texts of norv::float_text9 and norv::stream_text with exact expected strings. Nine
// significant digits are enough to tell any two floats apart, and the stream's default six are
// not: 53.2f becomes 53.2000008 in the first and 53.2 in the second. The tables are walked with
// EXPECT, so one wrong row does not hide the others. with_sign() sets the sign bit whatever the
// value, which also gives a negative zero and a negative NaN.
float with_sign(float v) { return std::copysign(v, -1.0f); }

struct TextCase {
  float value;
  const char* text;
};

// Floats near 123456789 lie 8 apart, so the nearest one, 123456792, is written. The exponent form
// starts where the decimal exponent reaches 9 or falls below -4, as with 1e10 and 1e-5.
TEST(FloatText9, WritesNineSignificantDigitsWithoutTrailingZeros) {
  const std::vector<TextCase> cases = {
      {53.5f, "53.5"},
      {48.0f, "48"},
      {53.2f, "53.2000008"},
      {0.0f, "0"},
      {with_sign(0.0f), "-0"},
      {-48.0f, "-48"},
      {0.1f, "0.100000001"},
      {123456789.0f, "123456792"},
      {1e10f, "1e+10"},
      {1e-5f, "9.99999975e-06"},
      {FLT_MAX, "3.40282347e+38"},
      {std::numeric_limits<float>::denorm_min(), "1.40129846e-45"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(norv::float_text9(c.value), c.text) << c.text;
}

TEST(FloatText9, WritesNanAndInfinityWithTheSignBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A NaN with a payload and the sign bit set, as a unit could send it.
  const unsigned char neg_payload_nan[4] = {0x01, 0x00, 0xC0, 0xFF};
  float odd_nan;
  // Copies the bits unchanged. The byte with the sign bit comes last, which suits a little-endian
  // machine.
  std::memcpy(&odd_nan, neg_payload_nan, 4);
  const std::vector<TextCase> cases = {
      {nan, "nan"},
      {with_sign(nan), "-nan"},
      {odd_nan, "-nan"},
      {std::numeric_limits<float>::signaling_NaN(), "nan"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(norv::float_text9(c.value), c.text) << c.text;
}

TEST(FloatText9, TextReadsBackAsTheSameFloat) {
  const std::vector<float> values = {53.2f, 0.1f, 1.0f / 3.0f, 54.2f, -47.3f,
                                     FLT_MIN, std::nextafter(48.0f, 49.0f), 1.17549421e-38f};
  for (float v : values) {
    const std::string t = norv::float_text9(v);
    const float back = std::strtof(t.c_str(), nullptr);
    // Compares bits and not values, so even a changed sign of zero would count as a difference.
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << t;
  }
}

struct StreamCase {
  float value;
  const char* text;
};

// Six digits turn 1234567 into 1.23457e+06, and 0.0001 is the last power of ten before small
// values switch to an exponent.
TEST(StreamText, WritesTheDefaultStreamNotation) {
  const std::vector<StreamCase> cases = {
      {220.5f, "220.5"}, {221.0f, "221"},        {219.8f, "219.8"},    {0.0f, "0"},
      {1.5e6f, "1.5e+06"}, {1234567.0f, "1.23457e+06"}, {0.0001f, "0.0001"}, {1e-5f, "1e-05"},
      {-3.25f, "-3.25"}, {53.2f, "53.2"},
  };
  for (const StreamCase& c : cases)
    EXPECT_EQ((norv::stream_text() << "x:" << c.value).str(), std::string("x:") + c.text);
}

// A locale whose decimal point is a comma.
struct CommaPoint : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  // One char of value 3, meaning groups of three digits: under this locale a plain stream would
  // write 1234.5 as 1.234,5.
  std::string do_grouping() const override { return "\3"; }
  char do_thousands_sep() const override { return '.'; }
};

TEST(NumberText, KeepsThePointUnderAnotherGlobalLocale) {
  const std::locale old = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  const std::string nine = norv::float_text9(53.5f);
  const std::string six = (norv::stream_text() << "f1:" << 1234.5f).str();
  // Restored before the checks, so the changed locale cannot reach their output or later tests.
  std::locale::global(old);
  EXPECT_EQ(nine, "53.5");
  EXPECT_EQ(six, "f1:1234.5");
}

}  // namespace
