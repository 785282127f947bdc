// Warnings about a device configuration: keys nothing reads, values read
// otherwise than they look. Each case is one configuration and the exact
// lines it must give.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "site/config/config_check.h"

namespace {

// Runs the configuration checker over a table of JSON texts and compares the complete list of
// warnings with the expected one. Each text is parsed into a JSON value first, so the checker sees
// the same value kinds (text, number, boolean, null, array, object) that a device would be given.
// An empty list means the configuration must pass without a word, which guards against false
// warnings as much as the other rows guard against missed ones.
struct Case {
  const char* what;
  const char* config;
  // Compared as a whole, so order counts. Lines follow the sorted keys, not the order of writing:
  // entry 21060032001 stands second in its configuration but is reported before 210600320010.
  // Lines about thresholdSetting as a whole come after those of its entries.
  std::vector<std::string> lines;
};

// Bad JSON in a table row fails the test with the text and the parser's message, but the function
// still returns, so the checker then runs on whatever was parsed.
Json::Value parse(const char* text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  const std::string t = text;
  EXPECT_TRUE(r->parse(t.data(), t.data() + t.size(), &v, &errs)) << text << errs;
  return v;
}

TEST(ConfigCheck, WarnsAboutKeysNothingReadsAndValuesReadAsText) {
  // The same JSON kind can warn for one setting and pass for another. A number is fine for b_mode,
  // but has_a given as 1 is reported even though it reads as on. A boolean for has_ac becomes the
  // text "true" and so 0, while for timeout_ms it is not read and the default stays. Without an
  // appSetting the mode counts as 1, which is why the wrong-mode row names b_mode 1.
  const std::vector<Case> cases = {
      {"empty", "{}", {}},
      {"every setting as text",
       R"({"appSetting":{"address":"3","timeout_ms":"1500","has_ac":"1","has_dc":"0",
           "no_dc_number":"-1","has_a":"1","has_b":" +1","has_c":"0","dc_i_adjust":"10",
           "b_mode":"2"},
           "thresholdSetting":{"210600320010":{"AlarmLevel":"2","Threshold":"47.5"}}})",
       {}},
      {"numbers where the device reads them the same",
       R"({"appSetting":{"address":3,"timeout_ms":1500,"b_mode":2,"dc_i_adjust":-1},
           "thresholdSetting":{"210600320010":{"AlarmLevel":2,"Threshold":47.5}}})",
       {}},
      {"typos",
       R"({"appSeting":{},"appSetting":{"adress":"2","Has_AC":"0","baud":"9600"}})",
       {"appSeting: nothing reads this key (did you mean \"appSetting\"?)",
        "appSetting.Has_AC: nothing reads this key (did you mean \"has_ac\"?)",
        "appSetting.adress: nothing reads this key (did you mean \"address\"?)",
        "appSetting.baud: nothing reads this key"}},
      {"JSON booleans and numbers for a boolean setting",
       R"({"appSetting":{"has_ac":true,"has_dc":false,"has_a":1,"has_b":0.5}})",
       {"appSetting.has_a: a JSON number is read as the text \"1\", which is 1 (on); "
        "write \"1\" (on) or \"0\" (off)",
        "appSetting.has_ac: a JSON boolean is read as the text \"true\", which is 0 (off); "
        "write \"1\" (on) or \"0\" (off)",
        "appSetting.has_b: a JSON number is read as the text \"0.5\", which is 0 (off); "
        "write \"1\" (on) or \"0\" (off)",
        "appSetting.has_dc: a JSON boolean is read as the text \"false\", which is 0 (off); "
        "write \"1\" (on) or \"0\" (off)"}},
      {"texts without a number, arrays, null",
       R"({"appSetting":{"has_ac":"yes","b_mode":[3],"dc_i_adjust":null,"address":"one",
           "timeout_ms":true,"no_dc_number":1.5}})",
       {"appSetting.address: \"one\" has no leading number; it is read as 0",
        "appSetting.b_mode: an array has no text; it is read as 0",
        "appSetting.dc_i_adjust: null counts as a missing key; the default is kept",
        "appSetting.has_ac: \"yes\" has no leading number; it is read as 0 (off)",
        "appSetting.no_dc_number: a JSON number is read as the text \"1.5\", which is 1; "
        "write the number as text",
        "appSetting.timeout_ms: a JSON boolean is not read; the default is kept"}},
      {"threshold entries",
       R"({"appSetting":{"b_mode":"2"},"thresholdSetting":{
           "210600320010":{"AlarmLevel":true,"Threshold":"low","Treshold":"47"},
           "21060032001":{"AlarmLevel":"1"},
           "220600130010":{"AlarmLevel":"1","Threshold":"180"},
           "220600140010":"2",
           "210600330010":{"SignalName":{"a":1}}}})",
       {"thresholdSetting.21060032001: no alarm rule of b_mode 2 has this signal ID",
        "thresholdSetting.210600320010.AlarmLevel: a JSON boolean is read as the text \"true\", "
        "which is 0 (rule off); write the number as text",
        "thresholdSetting.210600320010.Threshold: \"low\" has no leading number; it is read as 0",
        "thresholdSetting.210600320010.Treshold: nothing reads this key (did you mean "
        "\"Threshold\"?)",
        "thresholdSetting.210600330010.SignalName: an object has no text; it is read as the "
        "empty text",
        "thresholdSetting.220600130010.Threshold: this rule compares with a fixed limit; "
        "nothing reads its threshold",
        "thresholdSetting.220600140010: text, not an object; the entry is skipped",
        "thresholdSetting: \"SignalName\", \"NMAlarmID\", \"ID\" and \"SignalNumber\" are read "
        "only in b_mode 3, and b_mode is 2"}},
      {"threshold members of the wrong alarm mode",
       R"({"thresholdSetting":{"220600120010":{"SignalName":"x","NMAlarmID":"9",
           "AlarmLevel":"1"}}})",
       {"thresholdSetting: \"SignalName\", \"NMAlarmID\", \"ID\" and \"SignalNumber\" are read "
        "only in b_mode 3, and b_mode is 1",
        "thresholdSetting: \"AlarmLevel\" and \"Threshold\" steer alarm rules only in b_mode 2, "
        "and b_mode is 1"}},
      {"alarm mode 3 reads every entry",
       R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"9999":{"SignalName":"x","NMAlarmID":"9",
           "ID":"7","SignalNumber":"2","AlarmLevel":"1","Threshold":"2"}}})",
       {}},
  };
  for (const Case& c : cases) {
    // The row's label is printed on failure, because all rows share this one line of code.
    EXPECT_EQ(site::check_config(parse(c.config)), c.lines) << c.what;
    // A line break inside a warning would split it in two for a reader who takes one line per
    // warning, so none may contain one.
    for (const std::string& l : site::check_config(parse(c.config)))
      EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  }
}

}  // namespace
