// The live status of smd-host: screen, line and JSON forms of one round.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "record/norv_538_data.h"
#include "site/console/status_view.h"

namespace {

using site::AlarmChange;
using site::AlarmNews;
using site::AlarmState;
using site::RoundStatus;

// Builds the raw bytes of a norv_538_Data_t, the form in which RoundStatus carries a record. The
// memset zeroes every field not set here, so the expected texts can count on 0.0 for the voltages
// left out. The module count is stored as asked, but values are written for at most 40 modules, so
// a count of 45 gives a record that claims more modules than it holds.
std::string make_record(int modules, bool dc2) {
  norv_538_Data_t r;
  std::memset(&r, 0, sizeof r);
  r.acDist.channel_count = 2;
  r.acChannel[0].a.set(230.5f);
  r.acChannel[0].b.set(229.0f);
  r.acChannel[0].c.set(231.0f);
  r.acChannel[0].f.set(50.0f);
  r.acChannel[1].a.set(0.0f);
  // A NaN reading has to come out as "nan" in the line form and as null in JSON, which has no NaN.
  r.acChannel[1].f.set(std::nanf(""));
  r.rc_common.set(53.25f);
  r.rc_channel_count = static_cast<uint8_t>(modules);
  // Each module has a different current: six modules carry 10 to 15 A, the 75.0 A total the screen
  // test expects, and #2 shows 11.00 A.
  for (int j = 0; j < modules && j < 40; ++j) r.rcChannel[j].value.set(10.0f + j);
  r.rcChannel[1].alarm = 0x02;
  r.dcDist.dc_v.set(53.5f);
  r.dcDist.dc_i.set(120.25f);
  if (dc2) r.dcDist2.dc_v.set(54.0f);
  std::string out(sizeof r, '\0');
  std::memcpy(&out[0], &r, sizeof r);
  return out;
}

// Makes an active alarm of level 1 with value "1". The key and number tell alarms apart, while the
// id in the middle is the same for all of them.
AlarmState alarm(const std::string& key, unsigned number, const std::string& name) {
  return AlarmState{{key, "220600140010", number}, 1, "1", name, true};
}

// The round that the tests below start from, each changing its own copy. The expected strings
// spell out these values, so a change here has to be carried into them.
RoundStatus sample() {
  RoundStatus s;
  s.round = 4;
  s.time = "2024-05-17 09:03:58";
  s.header = "smd-host  norv_538 (data id 1)  on /dev/pts/9";
  s.data_id = 5535;
  s.record = make_record(6, false);
  s.commands = 3;
  s.active = {alarm("ac", 1, "交流输入停电")};
  AlarmNews rose{AlarmChange::Rose, alarm("ac", 1, "交流输入停电"), 4, "09:03:41"};
  AlarmNews cleared{AlarmChange::Cleared, alarm("norvRC_0", 3, "整流模块故障"), 4, "09:03:58"};
  // alarm() returns active states, so a cleared one must be switched off by hand.
  cleared.state.active = false;
  s.changes = {rose, cleared};
  s.recent = s.changes;
  site::QueryResult q1;
  q1.key = "out_v";
  q1.ok = true;
  q1.value = 53.5f;
  site::QueryResult q2;
  q2.key = "x";
  // The refused query has an error text and no value. It appears as "x=refused: ..." in the line
  // form and as an "error" member in JSON.
  q2.error = "不支持变量";
  s.queries = {q1, q2};
  return s;
}

// getline drops the newline that ends the text without adding an empty last entry, so the size is
// the number of lines shown, blank ones between sections included.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(StatusView, OneLinePerRoundPlusOnePerAlarmChange) {
  // One line for the round and one for each of the two entries in changes, in their order.
  const auto lines = lines_of(site::render_lines(sample()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "round 4 2024-05-17 09:03:58 AC 230.5/229.0/231.0 V 50.00 Hz | 0.0/0.0/0.0 V nan Hz; "
            "RC 6 modules; DC 53.50 V 120.25 A; 3 commands; alarms 1; out_v=53.5; "
            "x=refused: 不支持变量");
  EXPECT_EQ(lines[1], "alarm rise   交流输入停电  [220600140010 ac #1] value 1 level 1");
  EXPECT_EQ(lines[2], "alarm clear  整流模块故障  [220600140010 norvRC_0 #3] value 1 level 1");
}

TEST(StatusView, LineNumbersAreTheFixedPointFormsOfTheirValues) {
  // Ties, signs, the largest float, and the values that are no numbers:
  // each shown as "%.1f" (AC volts) and "%.2f" (the rest) shows it.
  const float values[] = {0.125f,    0.375f,   2.675f,   -0.0f,  -53.505f,  99999.995f,
                          1e-3f,     0.05f,    0.25f,    1e30f,  3.4e38f,   -3.4e38f,
                          HUGE_VALF, -HUGE_VALF, std::nanf(""), -std::nanf("")};
  // 0.125 and 0.375 are exact in binary and so true ties at two decimals, while 2.675f is only
  // near one. The expected text comes from snprintf itself, so the test holds the renderer to the
  // library's own rounding.
  for (const float v : values) {
    RoundStatus s = sample();
    norv_538_Data_t r;
    std::memcpy(&r, s.record.data(), sizeof r);
    r.acChannel[0].a.set(v);
    r.acChannel[0].f.set(v);
    r.dcDist.dc_v.set(v);
    // The current gets the opposite sign, so each pass checks both signs of a value, including
    // -0.0, in one line.
    r.dcDist.dc_i.set(-v);
    std::memcpy(&s.record[0], &r, sizeof r);
    // The longest text, -3.4e38 with two decimals, has 39 digits before the point and fits in 64
    // bytes.
    char one[64], two[64], minus[64];
    std::snprintf(one, sizeof one, "%.1f", static_cast<double>(v));
    std::snprintf(two, sizeof two, "%.2f", static_cast<double>(v));
    std::snprintf(minus, sizeof minus, "%.2f", static_cast<double>(-v));
    const std::string line = lines_of(site::render_lines(s)).at(0);
    EXPECT_NE(line.find(std::string(" AC ") + one + "/229.0/231.0 V " + two + " Hz |"),
              std::string::npos)
        << v << ": " << line;
    EXPECT_NE(line.find(std::string("; DC ") + two + " V " + minus + " A;"), std::string::npos)
        << v << ": " << line;
  }
}

TEST(StatusView, LineNumbersMatchPrintfOverTheReadingsRange) {
  // Every kind of value a reading takes, rounded in integers up to 2^32
  // and by the library above: the halves of the last digit (k / 20 and
  // k / 200, and the floats next to them), tiny and subnormal values,
  // values on either side of 2^32, and float bit patterns spread over the
  // range, each with both signs.
  std::vector<float> values;
  // An odd k falls halfway between two last digits: k = 7 gives 0.35 for one decimal and 0.035 for
  // two. An even k gives a value that needs no rounding, such as 0.7 for 14. Most of these are not
  // exact as floats, so the neighbours on both sides are tried too.
  for (int k = 0; k <= 40000; k += 7) {
    for (const float base : {static_cast<float>(k) / 20.0f, static_cast<float>(k) / 200.0f}) {
      values.push_back(base);
      values.push_back(std::nextafter(base, 0.0f));
      values.push_back(std::nextafter(base, 1e9f));
    }
  }
  // Floats just below 2^32 are 256 apart and just above it 512 apart, so 4294967040, 4294967296
  // and 4294967808 are three consecutive floats around the limit.
  for (const float v : {1e-45f, 1e-38f, 0.004999f, 0.005f, 0.0050001f, 0.04999f, 0.05f,
                        4294967040.0f, 4294967296.0f, 4294967808.0f, 1.6777217e7f, 8388608.5f})
    values.push_back(v);
  // The fixed seed gives the same values on every run, so a mismatch can be reproduced. The
  // multiplication wraps modulo 2^32, which is well defined for unsigned integers.
  std::uint32_t x = 12345;
  // The top six bits of x choose the exponent field, 107 to 170, which is 2^-20 to 2^43 once the
  // bias of 127 is taken off. The low 23 bits are the fraction. The sign bit stays clear, because
  // the checking loop adds the negative values.
  for (int i = 0; i < 4000; ++i) {
    x = x * 1664525u + 1013904223u;
    // Exponents from 2^-20 to 2^40.
    const std::uint32_t bits = ((107u + (x >> 26)) << 23) | (x & 0x7FFFFFu);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  RoundStatus s = sample();
  norv_538_Data_t r;
  std::memcpy(&r, s.record.data(), sizeof r);
  int mismatches = 0;
  // One status is used throughout and only its record bytes are overwritten, so the rest of the
  // line stays as in sample().
  for (const float base : values) {
    for (const float v : {base, -base}) {
      r.acChannel[0].a.set(v);
      r.dcDist.dc_v.set(v);
      std::memcpy(&s.record[0], &r, sizeof r);
      char one[64], two[64];
      std::snprintf(one, sizeof one, "%.1f", static_cast<double>(v));
      std::snprintf(two, sizeof two, "%.2f", static_cast<double>(v));
      const std::string line = lines_of(site::render_lines(s)).at(0);
      const bool ok = line.find(std::string(" AC ") + one + "/229.0/231.0 V ") != std::string::npos &&
                      line.find(std::string("; DC ") + two + " V ") != std::string::npos;
      // The count goes up for every mismatch, but only the first ten are printed, so a broken
      // rounding rule does not flood the output.
      if (!ok && ++mismatches <= 10) ADD_FAILURE() << v << " (" << one << ", " << two << "): " << line;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Makes sure the loops above really filled the list, since an empty one would also give zero
  // mismatches.
  EXPECT_GT(values.size(), 10000u);
}

TEST(StatusView, LineForACachedRecordAndForLineErrors) {
  RoundStatus s = sample();
  s.from_cache = true;
  s.changes.clear();
  s.queries.clear();
  // With two errors the line gives their number and quotes only the last.
  s.errors = {"timeout: no answer", "frame: bad checksum"};
  const auto lines = lines_of(site::render_lines(s));
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this checks that "cached" stands where
  // the round number would be.
  EXPECT_EQ(lines[0].rfind("cached 2024-05-17", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("2 line errors (last: frame: bad checksum)"), std::string::npos);
}

TEST(StatusView, TheNextRoundStartsAsANewStatusWithTheRecordKept) {
  // The line made into a kept buffer is the line made afresh.
  std::string buf(1000, 'x');
  site::render_lines(sample(), buf);
  EXPECT_EQ(buf, site::render_lines(sample()));
  // After clear_round() the status is a new one carrying the record.
  RoundStatus s = sample();
  s.errors = {"timeout: no answer"};
  s.errors_left_out = 3;
  s.clear_round();
  // The data id is copied along with the record, because clear_round() has to keep both: the id
  // says what the bytes are.
  RoundStatus fresh;
  fresh.record = sample().record;
  fresh.data_id = sample().data_id;
  EXPECT_EQ(site::render_lines(s), site::render_lines(fresh));
  EXPECT_EQ(site::render_status_json(s), site::render_status_json(fresh));
  EXPECT_EQ(s.record, sample().record);
  EXPECT_TRUE(s.time.empty() && s.errors.empty() && s.changes.empty() && s.queries.empty() &&
              s.active.empty());
}

TEST(StatusView, ScreenShowsEverySectionAndFitsModulesToTheWidth) {
  RoundStatus s = sample();
  s.record = make_record(6, true);
  // At width 60 the six modules take six lines and at 120 they take two, which is the difference
  // of four checked at the end. All other sections must therefore take the same number of lines at
  // both widths.
  const std::string narrow = site::render_screen(s, 60);
  const std::string wide = site::render_screen(s, 120);
  for (const std::string* t : {&narrow, &wide}) {
    EXPECT_NE(t->find("AC distribution: 2 input channel(s)"), std::string::npos);
    EXPECT_NE(t->find("input 1  230.5 / 229.0 / 231.0 V  50.00 Hz  ok"), std::string::npos) << *t;
    EXPECT_NE(t->find("Rectifiers: output 53.25 V, 6 modules, 75.0 A in all"), std::string::npos) << *t;
    EXPECT_NE(t->find("#2   11.00 A on  float     alarm 0x02"), std::string::npos) << *t;
    EXPECT_NE(t->find("unit 1   53.50 V    120.25 A  ok"), std::string::npos) << *t;
    EXPECT_NE(t->find("unit 2   54.00 V"), std::string::npos);
    EXPECT_NE(t->find("Active alarms: 1"), std::string::npos);
    EXPECT_NE(t->find("round 4  09:03:41  RISE   交流输入停电"), std::string::npos);
    EXPECT_NE(t->find("round 4  09:03:58  CLEAR  整流模块故障"), std::string::npos);
    EXPECT_NE(t->find("out_v = 53.5"), std::string::npos);
  }
  // One module a line when narrow, three when wide.
  EXPECT_EQ(lines_of(narrow).size(), lines_of(wide).size() + 4);
}

TEST(StatusView, ScreenCutsALongAlarmList) {
  RoundStatus s = sample();
  s.active.clear();
  // Twelve of the twenty alarms are listed and the other eight are only counted.
  for (unsigned i = 0; i < 20; ++i) s.active.push_back(alarm("norvRC_0", i, "m"));
  const std::string t = site::render_screen(s, 80);
  EXPECT_NE(t.find("Active alarms: 20"), std::string::npos);
  EXPECT_NE(t.find("... and 8 more"), std::string::npos);
}

TEST(StatusView, ARecordOfAnotherSizeIsNamedNotDecoded) {
  RoundStatus s = sample();
  // 100 bytes cannot be a norv_538_Data_t, so both forms must give the size instead of reading
  // fields from it.
  s.record = std::string(100, '\x01');
  EXPECT_NE(site::render_screen(s, 80).find("record of 100 bytes under data id 5535"),
            std::string::npos);
  EXPECT_NE(site::render_lines(s).find(" record 100 bytes;"), std::string::npos);
}

TEST(StatusView, JsonLinesCarryTheValues) {
  const auto lines = lines_of(site::render_status_json(sample()));
  ASSERT_EQ(lines.size(), 3u);
  Json::CharReaderBuilder b;
  // Trailing text after the object becomes a parse error, so each line must be exactly one JSON
  // value.
  b["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::vector<Json::Value> v(3);
  for (std::size_t i = 0; i < 3; ++i) {
    std::string errs;
    ASSERT_TRUE(r->parse(lines[i].data(), lines[i].data() + lines[i].size(), &v[i], &errs))
        << lines[i] << errs;
  }
  EXPECT_EQ(v[0]["event"].asString(), "round");
  EXPECT_EQ(v[0]["round"].asInt(), 4);
  EXPECT_FALSE(v[0]["cached"].asBool());
  EXPECT_EQ(v[0]["commands"].asInt(), 3);
  EXPECT_DOUBLE_EQ(v[0]["ac"][0]["a"].asDouble(), 230.5);
  EXPECT_TRUE(v[0]["ac"][1]["f"].isNull());
  EXPECT_EQ(v[0]["modules"].size(), 6u);
  EXPECT_EQ(v[0]["modules"][1]["alarm"].asInt(), 2);
  EXPECT_DOUBLE_EQ(v[0]["dc"][0]["v"].asDouble(), 53.5);
  // The second DC unit is all zero in sample() and is left out of the array.
  EXPECT_EQ(v[0]["dc"].size(), 1u);
  EXPECT_EQ(v[0]["active_alarms"].asInt(), 1);
  EXPECT_DOUBLE_EQ(v[0]["queries"][0]["value"].asDouble(), 53.5);
  EXPECT_EQ(v[0]["queries"][1]["error"].asString(), "不支持变量");
  EXPECT_EQ(v[1]["event"].asString(), "alarm_change");
  EXPECT_EQ(v[1]["change"].asString(), "rise");
  EXPECT_EQ(v[1]["name"].asString(), "交流输入停电");
  EXPECT_EQ(v[1]["number"].asInt(), 1);
  EXPECT_EQ(v[2]["change"].asString(), "clear");
  EXPECT_EQ(v[2]["key"].asString(), "norvRC_0");
}

TEST(StatusView, ModuleCountsBeyondTheRecordAreCut) {
  RoundStatus s = sample();
  s.record = make_record(45, false);  // the unit may report more than there are entries
  const std::string j = site::render_status_json(s);
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  // The alarm changes follow on lines of their own, so only the text up to the first newline is
  // parsed.
  const std::string first = j.substr(0, j.find('\n'));
  std::string errs;
  ASSERT_TRUE(r->parse(first.data(), first.data() + first.size(), &v, &errs)) << errs;
  // The list stops at the 40 entries of the record, while the screen's heading still gives the 45
  // the unit reported.
  EXPECT_EQ(v["modules"].size(), 40u);
  EXPECT_NE(site::render_screen(s, 80).find(", 45 modules,"), std::string::npos);
}

}  // namespace

namespace {

TEST(StatusView, ScreenFitsTheTerminalHeight) {
  RoundStatus s = sample();
  s.record = make_record(40, false);
  // Height 0 means no limit, so it must give the same number of lines as a terminal with room to
  // spare.
  const std::size_t full = lines_of(site::render_screen(s, 80, 0)).size();
  const std::size_t roomy = lines_of(site::render_screen(s, 80, 200)).size();
  EXPECT_EQ(full, roomy);
  // 40 modules in rows of two do not fit in 24 lines: rows are left out.
  const std::string t = site::render_screen(s, 80, 24);
  EXPECT_EQ(lines_of(t).size(), 24u) << t;
  // The space after the number keeps "#1" from matching "#10" to "#19".
  EXPECT_NE(t.find("  #1 "), std::string::npos);
  EXPECT_EQ(t.find("#40 "), std::string::npos);
  EXPECT_NE(t.find("not shown (too few lines"), std::string::npos);
  EXPECT_NE(t.find("Active alarms: 1"), std::string::npos);  // the sections below stay
  // Hardly any room: the end is cut.
  const std::string tiny = site::render_screen(s, 80, 6);
  EXPECT_EQ(lines_of(tiny).size(), 6u) << tiny;
  // The closing "..." counts as one of the six lines.
  EXPECT_EQ(lines_of(tiny).back(), "...");
}

}  // namespace
