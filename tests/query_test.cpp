// Value queries by key: "out_v", "ac", the refusals and the age of the data.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "tests/support/device_rig.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::second_clock;
using norvtest::DeviceRig;
using norvtest::StdoutCapture;

// Exercises Get_Value on a device whose record, data_valid flag and last_round_time the tests set
// by hand through the fixture. Each call goes through query, which turns a returned value or a
// thrown std::out_of_range into a Result that the tests compare. The cases fix the order of the
// refusals: readiness first, then the age of the data, then the key.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const char* const kEntryLine = "in pmbuspower_538 Get_Value\n";

// What a query gave: a value, or the text of its refusal.
struct Result {
  // Look at this before value: value starts at 0.0f and "ac" can also answer 0.0f, so a zero alone
  // does not tell an answer from a refusal.
  bool refused = false;
  float value = 0.0f;
  std::string text;
  std::string output;  // standard output during the query
};

class Queries : public ::testing::Test {
 protected:
  norv_538& dev() { return rig.dev(); }

  // Only std::out_of_range counts as a refusal; another exception type leaves this method and
  // fails the test. The output is read after the catch, so refused and answered queries both carry
  // it.
  Result query(const std::string& key) {
    Result r;
    StdoutCapture out;
    try {
      r.value = dev().Get_Value(7, key);
    } catch (const std::out_of_range& e) {
      r.refused = true;
      r.text = e.what();
    }
    r.output = out.text();
    return r;
  }
  // A query with the last round age_s seconds ago (negative: in the future).
  // Repeated when the clock's second changed during it, so the age is exact.
  Result query_at_age(const std::string& key, long age_s) {
    // The limit lies between 60 and 61 seconds, so a tick during the query could turn an age of 60
    // into 61. At most six attempts are made, and the last result is returned even if the second
    // changed again.
    for (int attempt = 0;; ++attempt) {
      const ptime before = second_clock::local_time();
      // A negative age moves the stamp forward: -3600 puts it one hour after the current time.
      dev().last_round_time = before - seconds(age_s);
      Result r = query(key);
      if (second_clock::local_time() == before || attempt == 5) return r;
    }
  }
  void fresh() {
    dev().data_valid = true;
    dev().last_round_time = second_clock::local_time();
  }
  // v must hold six values, since the indexes are not checked: a, b, c of the first channel, then
  // a, b, c of the second.
  void phases(const std::vector<float>& v) {
    auto& c1 = dev().record.acChannel[0];
    auto& c2 = dev().record.acChannel[1];
    c1.a.set(v[0]);
    c1.b.set(v[1]);
    c1.c.set(v[2]);
    c2.a.set(v[3]);
    c2.b.set(v[4]);
    c2.c.set(v[5]);
  }

  DeviceRig rig;
};

struct AgeCase {
  bool valid;
  long age_s;
  const char* key;
  const char* refusal;  // nullptr: answered
};

// Rows to which two refusals apply show which one wins: not ready at age 100 with an unknown key
// reports not ready, and 61 seconds with an unknown key reports the timeout. Age 60 is still
// answered, and keys must match exactly, including case and trailing spaces.
TEST_F(Queries, RefusalsByReadinessAgeAndKey) {
  const std::vector<AgeCase> cases = {
      {false, 0, "out_v", "数据未就绪"},
      {false, 0, "ac", "数据未就绪"},
      {false, 0, "temperature", "数据未就绪"},
      {false, 100, "temperature", "数据未就绪"},
      {true, 0, "out_v", nullptr},
      {true, 60, "out_v", nullptr},
      {true, 60, "ac", nullptr},
      {true, 61, "out_v", "数据已超时"},
      {true, 61, "ac", "数据已超时"},
      {true, 61, "temperature", "数据已超时"},
      {true, 86400, "out_v", "数据已超时"},
      {true, -3600, "out_v", nullptr},
      {true, -3600, "ac", nullptr},
      {true, 0, "OUT_V", "不支持变量"},
      {true, 0, "AC", "不支持变量"},
      {true, 0, "out_v ", "不支持变量"},
      {true, 0, "ac ", "不支持变量"},
      {true, 0, "", "不支持变量"},
  };
  dev().record.dcDist.dc_v.set(53.5f);
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(std::string("key '") + c.key + "' age " + std::to_string(c.age_s));
    // Set for every row because all rows share one device; a value left from the row before would
    // change the outcome.
    dev().data_valid = c.valid;
    const Result r = query_at_age(c.key, c.age_s);
    if (c.refusal) {
      EXPECT_TRUE(r.refused);
      EXPECT_EQ(r.text, c.refusal);
    } else {
      EXPECT_FALSE(r.refused) << r.text;
    }
    // Compared whole: the line is printed once, for refused queries too, and nothing else reaches
    // standard output.
    EXPECT_EQ(r.output, kEntryLine);
  }
}

TEST_F(Queries, KeyWithAZeroByteIsNotTheKey) {
  fresh();
  // The explicit length 6 keeps the zero byte in the key. Built from the literal alone, the string
  // would end at "out_v" and be a valid key.
  const Result r = query(std::string("out_v\0", 6));
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(r.text, "不支持变量");
}

TEST_F(Queries, BeforeTheFirstRound) {
  // The host's initial last_round_time is long ago; not ready comes first.
  const Result r = query("out_v");
  EXPECT_EQ(r.text, "数据未就绪");
  // Only readiness changes here, so the untouched initial stamp now causes the timeout.
  dev().data_valid = true;
  EXPECT_EQ(query("out_v").text, "数据已超时");
}

TEST_F(Queries, OutVIsTheStoredDcVoltageOfUnitOne) {
  fresh();
  dev().record.dcDist.dc_v.set(53.5f);
  // A different value in the second unit would show up if the query read the wrong one.
  dev().record.dcDist2.dc_v.set(47.0f);
  EXPECT_EQ(query("out_v").value, 53.5f);
  dev().record.dcDist.dc_v.set(-1234.5f);
  EXPECT_EQ(query("out_v").value, -1234.5f);
  // Negative and NaN readings are answered as stored, not refused. NaN never equals itself, hence
  // the isnan check below.
  dev().record.dcDist.dc_v.set(kNaN);
  const Result r = query("out_v");
  EXPECT_FALSE(r.refused);
  EXPECT_TRUE(std::isnan(r.value));
}

struct AcCase {
  const char* what;
  std::vector<float> v;
  float expected;
};

TEST_F(Queries, AcIsOneWhenAllSixPhasesAreOut) {
  const std::vector<AcCase> cases = {
      {"all at 149.9", {149.9f, 149.9f, 149.9f, 149.9f, 149.9f, 149.9f}, 1.0f},
      {"one at exactly 150", {149.9f, 149.9f, 149.9f, 149.9f, 149.9f, 150.0f}, 0.0f},
      {"channel 1 at 230, 0, 0", {230, 0, 0, 0, 0, 0}, 0.0f},
      {"all zero", {0, 0, 0, 0, 0, 0}, 1.0f},
      {"channel 2 powered", {0, 0, 0, 0, 230, 0}, 0.0f},
      {"NaN phase", {0, 0, kNaN, 0, 0, 0}, 0.0f},
      {"NaN last phase", {0, 0, 0, 0, 0, kNaN}, 0.0f},
  };
  fresh();
  // Neither the channel count nor the phase flags take part.
  dev().record.acDist.channel_count = 1;
  dev().has_ac = false;
  dev().has_c = false;
  for (const AcCase& c : cases) {
    SCOPED_TRACE(c.what);
    phases(c.v);
    const Result r = query("ac");
    ASSERT_FALSE(r.refused) << r.text;
    EXPECT_EQ(r.value, c.expected);
  }
}

// Covers an answered and a refused query: neither may touch the readiness flag or the stamp, nor
// cause a call on the sink.
TEST_F(Queries, AQueryChangesNothing) {
  fresh();
  phases({0, 0, 0, 0, 0, 0});
  const ptime stamp = dev().last_round_time;
  query("ac");
  query("nothing");
  EXPECT_TRUE(dev().data_valid);
  EXPECT_EQ(dev().last_round_time, stamp);
  EXPECT_TRUE(rig.sink.calls.empty());
}

}  // namespace
