// The site file and a scenario file are read with one helper set
// (common/json_read.h): the same fault is told in the same words, with the
// line, in both.
#include <gtest/gtest.h>

#include <string>

#include "sim/scenario.h"
#include "site/config/site_file.h"

namespace {

std::string site_error(const std::string& text) {
  site::SiteConfig s;
  std::string err;
  EXPECT_FALSE(site::parse_site_json(text, "t.json", "", s, err)) << text;
  return err;
}

std::string scenario_error(const std::string& text) {
  norvsim::Scenario sc;
  std::string err;
  EXPECT_FALSE(norvsim::parse_scenario(text, "t.json", sc, err)) << text;
  return err;
}

// A site of one line and device with extra keys at the top.
std::string site_with(const std::string& extra) {
  return R"({"site":"s","lines":[{"name":"l1","port":"sim:","devices":[{"name":"d1","address":1}]}])" +
         extra + "}";
}

struct Case {
  std::string site_text, site_path;
  std::string scenario_text, scenario_path;
  std::string what;  // the same in both
};

TEST(JsonWording, TheSameFaultInTheSameWords) {
  const Case cases[] = {
      // http.max_streams and faults[0].noise_bytes both take 1..256.
      {site_with(R"(,"http":{"max_streams":0})"), "http.max_streams",
       R"({"faults":[{"kind":"noise","rate":1,"noise_bytes":0}]})", "faults[0].noise_bytes",
       "must be an integer 1..256, got 0"},
      {site_with(R"(,"http":{"max_streams":"8"})"), "http.max_streams",
       R"({"faults":[{"kind":"noise","rate":1,"noise_bytes":"8"}]})", "faults[0].noise_bytes",
       "must be an integer 1..256, got a text"},
      {site_with(R"(,"http":{"max_streams":8.0})"), "http.max_streams",
       R"({"faults":[{"kind":"noise","rate":1,"noise_bytes":8.0}]})", "faults[0].noise_bytes",
       "must be an integer 1..256, got a number with a fraction or exponent"},
      {site_with(R"(,"http":{"max_streams":18446744073709551615})"), "http.max_streams",
       R"({"faults":[{"kind":"noise","rate":1,"noise_bytes":18446744073709551615}]})",
       "faults[0].noise_bytes", "must be an integer 1..256, got 18446744073709551615"},
      {site_with(R"(,"http":[])"), "http", R"({"ac":[]})", "ac", "must be an object, got an array"},
      {site_with(R"(,"http":{"controls":{"enabled":"yes"}})"), "http.controls.enabled",
       R"({"dc":{"count_byte":"yes","units":[{}]}})", "dc.count_byte", "must be true or false, got a text"},
      {R"({"site":5,"lines":[]})", "site", R"({"name":5})", "name", "must be a text, got an integer"},
      {site_with(R"(,"evnets":"e.jsonl")"), "evnets", R"({"evnets":[]})", "evnets",
       "unknown key (did you mean \"events\"?)"},
      {site_with(R"(,"http":{"a\nb":1})"), "http.a\\x0Ab", R"({"ac":{"a\nb":1}})", "ac.a\\x0Ab",
       "unknown key (known here: "},
  };
  for (const Case& c : cases) {
    const std::string s = site_error(c.site_text), sc = scenario_error(c.scenario_text);
    const std::string site_want = "t.json:1: " + c.site_path + ": " + c.what;
    const std::string scenario_want = "t.json:1: " + c.scenario_path + ": " + c.what;
    // A list of known keys is each file's own; the rest is whole.
    EXPECT_EQ(s.substr(0, site_want.size()), site_want) << s;
    EXPECT_EQ(sc.substr(0, scenario_want.size()), scenario_want) << sc;
    if (c.what.back() != ' ') {
      EXPECT_EQ(s, site_want);
      EXPECT_EQ(sc, scenario_want);
    }
  }
}

// Text that is no JSON document gets one message, whichever file it is.
TEST(JsonWording, BrokenJsonIsToldAlike) {
  for (const std::string& text : {std::string("{"), std::string("{\"a\":1,\"a\":2}"), std::string("{} {}"),
                                  std::string("// c\n{}"), std::string(100, '['), std::string("{'a':1}")}) {
    const std::string s = site_error(text), sc = scenario_error(text);
    EXPECT_EQ(s, sc);
    EXPECT_EQ(s.rfind("t.json:1:", 0), 0u) << s;
    EXPECT_NE(s.find(": invalid JSON: "), std::string::npos) << s;
  }
}

}  // namespace
