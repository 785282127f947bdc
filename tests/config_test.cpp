// Device configuration: installation settings, alarm mode, threshold
// settings in mode 3, the record's data id and the printed lines.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/answer_map.h"
#include "tests/support/device_rig.h"

using namespace norvtest;

namespace {

using Uni = UniDataDevice<norv_538_Data_t, PMBusProtocol, 5535>;

// Feeds JSON configurations to the device's InitSetting and checks what they leave behind: the
// setting fields, the alarm ID and name maps, the data id in the record, the printed lines and the
// returned result. Some tests configure a bare device through configure(), and must then set the
// data id themselves beforehand, as InitSetting both prints it and copies it into the record.
// Others go through the rig's init, where the host's levels and values are filled in first.
// Expected settings start from the defaults held here, and a table row changes only what its
// configuration should change.
struct Settings {
  bool has_ac = true, has_dc = true;
  int no_dc_number = -1;
  bool has_a = true, has_b = true, has_c = true;
  int dc_i_adjust = 1;
  int b_mode = 1;
};

// A new setting has to be added in three places to be checked at all: the Settings struct, this
// copy and the comparison in expect_settings().
Settings settings_of(const norv_538& d) {
  Settings s;
  s.has_ac = d.has_ac;
  s.has_dc = d.has_dc;
  s.no_dc_number = d.no_dc_number;
  s.has_a = d.has_a;
  s.has_b = d.has_b;
  s.has_c = d.has_c;
  s.dc_i_adjust = d.dc_i_adjust;
  s.b_mode = d.b_mode;
  return s;
}

void expect_settings(const Settings& want, const norv_538& d) {
  const Settings got = settings_of(d);
  EXPECT_EQ(want.has_ac, got.has_ac);
  EXPECT_EQ(want.has_dc, got.has_dc);
  EXPECT_EQ(want.no_dc_number, got.no_dc_number);
  EXPECT_EQ(want.has_a, got.has_a);
  EXPECT_EQ(want.has_b, got.has_b);
  EXPECT_EQ(want.has_c, got.has_c);
  EXPECT_EQ(want.dc_i_adjust, got.dc_i_adjust);
  EXPECT_EQ(want.b_mode, got.b_mode);
}

// Runs InitSetting on a fresh device with data id 1; returns what it printed.
struct Configured {
  bool result;
  std::string out;
};
// The capture starts before InitSetting runs and its text is taken afterwards, so out holds just
// what that one call printed. The result is that of the device's own level, not the transport's.
Configured configure(norv_538& dev, const Json::Value& cfg) {
  StdoutCapture out;
  Configured c;
  c.result = dev.InitSetting(cfg);
  c.out = out.text();
  return c;
}

TEST(Config, AppSettings) {
  struct Row {
    const char* name;
    const char* json;
    std::function<void(Settings&)> change;  // from the defaults
    // The complete output, not a part of it. The InitSetting line appears only when b_mode is
    // given and not null, so rows that leave the mode alone expect an empty text.
    const char* printed;
  };
  const std::vector<Row> rows = {
      {"empty object", "{}", [](Settings&) {}, ""},
      {"empty appSetting", R"({"appSetting":{}})", [](Settings&) {}, ""},
      {"appSetting not an object", R"({"appSetting":"has_ac"})", [](Settings&) {}, ""},
      {"appSetting an array", R"({"appSetting":[{"has_ac":"0"}]})", [](Settings&) {}, ""},
      {"null values count as missing",
       R"({"appSetting":{"has_ac":null,"dc_i_adjust":null,"b_mode":null}})", [](Settings&) {}, ""},
      {"every key",
       R"({"appSetting":{"has_ac":"0","has_dc":"0","no_dc_number":"1","has_a":"0","has_b":"0",
           "has_c":"0","dc_i_adjust":"10","b_mode":"2"}})",
       [](Settings& s) {
         // The printed line shows mode 2 and nothing after it; the "here" lines belong to mode 3.
         s.has_ac = s.has_dc = s.has_a = s.has_b = s.has_c = false;
         s.no_dc_number = 1;
         s.dc_i_adjust = 10;
         s.b_mode = 2;
       },
       "InitSetting 1 b_mode_:2\n"},
      {"text without a leading number is 0",
       R"({"appSetting":{"has_ac":"abc","no_dc_number":"x1","dc_i_adjust":"","has_b":"  "}})",
       [](Settings& s) {
         // "abc" and the blanks in has_b give 0, which switches a flag off. The texts "x1" and ""
         // give 0 for the integer settings, not their defaults of -1 and 1.
         s.has_ac = false;
         s.no_dc_number = 0;
         s.dc_i_adjust = 0;
         s.has_b = false;
       },
       ""},
      {"atoi: blanks, sign, trailing text",
       R"({"appSetting":{"has_ac":"  7","has_dc":"-1","no_dc_number":"2abc","dc_i_adjust":" -3.9",
           "b_mode":"+4"}})",
       [](Settings& s) {
         // has_ac "  7" and has_dc "-1" are not zero, so both flags stay on and need no line here.
         // "2abc" gives 2, " -3.9" stops at the point and gives -3, and "+4" gives 4.
         s.no_dc_number = 2;
         s.dc_i_adjust = -3;
         s.b_mode = 4;
       },
       "InitSetting 1 b_mode_:4\n"},
      {"no_dc_number 0", R"({"appSetting":{"no_dc_number":"0"}})",
       [](Settings& s) { s.no_dc_number = 0; }, ""},
      {"numbers and booleans take the JSON library's text",
       R"({"appSetting":{"has_ac":0,"dc_i_adjust":12,"no_dc_number":2.75,"has_a":true,
           "has_b":false,"b_mode":3.0}})",
       [](Settings& s) {
         s.has_ac = false;       // "0"
         s.dc_i_adjust = 12;     // "12"
         s.no_dc_number = 2;     // "2.75"
         s.has_a = false;        // "true": no leading number
         s.has_b = false;        // "false"
         s.b_mode = 3;           // "3.0"
       },
       "InitSetting 1 b_mode_:3\nhere 1\n"},
      {"arrays and objects are the empty text",
       R"({"appSetting":{"has_ac":[1],"dc_i_adjust":{"v":"5"},"b_mode":["3"]}})",
       [](Settings& s) {
         // Unlike null, an array or object counts as given: its empty text reads as 0, so b_mode
         // goes from 1 to 0 and the InitSetting line is printed.
         s.has_ac = false;
         s.dc_i_adjust = 0;
         s.b_mode = 0;
       },
       "InitSetting 1 b_mode_:0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    norv_538 dev;
    dev.data_id = 1;
    Configured c;
    ASSERT_NO_THROW(c = configure(dev, json(row.json)));
    EXPECT_TRUE(c.result);
    Settings want;
    row.change(want);
    expect_settings(want, dev);
    EXPECT_EQ(row.printed, c.out);
    // No row carries a thresholdSetting, so both maps stay empty even in the row that switches to
    // mode 3.
    EXPECT_TRUE(dev.alarm_ids.empty());
    EXPECT_TRUE(dev.signal_names.empty());
  }
}

// A configuration that is not an object at all: nothing read, no exception.
TEST(Config, ConfigurationNotAnObject) {
  for (const Json::Value& cfg : {Json::Value(), Json::Value("text"), Json::Value(5),
                                 Json::Value(Json::arrayValue)}) {
    norv_538 dev;
    dev.data_id = 9;
    Configured c;
    ASSERT_NO_THROW(c = configure(dev, cfg));
    EXPECT_TRUE(c.result);
    expect_settings(Settings{}, dev);
    EXPECT_EQ("", c.out);
    // The data id is copied into the record even when the configuration holds nothing to read.
    EXPECT_EQ(9u, dev.record.data_id.get());
  }
}

TEST(Config, DataIdGoesIntoTheFirstFourBytes) {
  norv_538 dev;
  // Four different bytes make the order visible: the record stores the low byte 04 first and the
  // high byte 01 last.
  dev.data_id = 0x01020304;
  configure(dev, json("{}"));
  Image want(sizeof(norv_538_Data_t), 0);
  want[0] = 0x04;
  want[1] = 0x03;
  want[2] = 0x02;
  want[3] = 0x01;
  // Comparing the whole image also shows that configuring writes nothing else into the record; all
  // bytes after the first four stay 0.
  EXPECT_EQ(want, image_of(dev.record));
}

TEST(Config, DataIdPrintsUnsigned) {
  norv_538 dev;
  // The largest 32-bit value would print as -1 if it were treated as signed. b_mode is given only
  // because the line is not printed without it, and -2 shows that the mode itself prints signed.
  dev.data_id = 4294967295u;
  const Configured c = configure(dev, json(R"({"appSetting":{"b_mode":"-2"}})"));
  EXPECT_EQ("InitSetting 4294967295 b_mode_:-2\n", c.out);
  EXPECT_EQ(4294967295u, dev.record.data_id.get());
}

// A later configuration changes only what it carries.
TEST(Config, RepeatedCallsKeepWhatIsNotGiven) {
  DeviceRig rig;
  ASSERT_TRUE(rig.init(R"({"appSetting":{"has_ac":"0","dc_i_adjust":"5","b_mode":"3"},
      "thresholdSetting":{"A":{"SignalName":"first","NMAlarmID":"1","ID":"2","SignalNumber":"3"},
                          "B":{"SignalName":"old","NMAlarmID":"4","ID":"5","SignalNumber":"6"}}})"));
  {
    StdoutCapture out;
    ASSERT_TRUE(rig.init(R"({"appSetting":{"dc_i_adjust":"7"},
        "thresholdSetting":{"B":{"NMAlarmID":"8","ID":"9","SignalNumber":"10"},
                            "C":{"SignalName":"new","NMAlarmID":"11","ID":"12","SignalNumber":"13"}}})"));
    // b_mode 3 is kept from the first call, so the thresholds are read again.
    EXPECT_EQ(
        "here 1\nhere 2\n"
        "here B\nmobile:B:8;9;10; level:0 value:0\n"
        "here C\nmobile:C:11;12;13; level:0 value:0\n",
        out.text());
  }
  norv_538& d = rig.dev();
  EXPECT_FALSE(d.has_ac);
  EXPECT_EQ(7, d.dc_i_adjust);
  EXPECT_EQ(3, d.b_mode);
  // The maps are merged, not rebuilt: A is absent from the second configuration and keeps its
  // entry, B's IDs are replaced and C is added.
  const std::map<std::string, std::string> ids = {{"A", "1;2;3;"}, {"B", "8;9;10;"}, {"C", "11;12;13;"}};
  EXPECT_EQ(ids, d.alarm_ids);
  // B's name stays: the second entry had none.
  const std::map<std::string, std::string> names = {{"A", "first"}, {"B", "old"}, {"C", "new"}};
  EXPECT_EQ(names, d.signal_names);
}

// Mode 3: the threshold entries and the exact lines (through the host's Init,
// which fills the levels and values first).
TEST(Config, ThresholdSettingsInMode3) {
  struct Row {
    const char* name;
    const char* json;
    const char* printed;
    // Each value is NMAlarmID, ID and SignalNumber in that order, each followed by a semicolon. A
    // missing field leaves its place empty, so ID 7 alone gives ";7;;".
    std::map<std::string, std::string> ids;
    std::map<std::string, std::string> names;
  };
  // Missing and unusable fields differ. An absent field prints an "is missing" line, while an
  // array or object is taken as the empty text without one, so NMAlarmID 12 with two such fields
  // gives "12;;;". "here 1" comes with mode 3 itself, "here 2" only when a thresholdSetting is
  // present, whatever its kind.
  const std::vector<Row> rows = {
      {"only ID given",
       R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"220600120010":{"ID":"7"}}})",
       "InitSetting 1 b_mode_:3\nhere 1\nhere 2\nhere 220600120010\n"
       "1 NMAlarmID is missing\n1 SignalNumber is missing\n"
       "mobile:220600120010:;7;; level:0 value:0\n",
       {{"220600120010", ";7;;"}},
       {}},
      {"ID missing; level and value from the host",
       R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"220600120010":{"NMAlarmID":"9",
           "SignalNumber":"2","SignalName":"DC voltage","AlarmLevel":"2","Threshold":"53.5"}}})",
       "InitSetting 1 b_mode_:3\nhere 1\nhere 2\nhere 220600120010\n"
       "1 ID is missing\n"
       "mobile:220600120010:9;;2; level:2 value:53.5\n",
       {{"220600120010", "9;;2;"}},
       {{"220600120010", "DC voltage"}}},
      {"entries in key order; an entry that is not an object is skipped after its line",
       R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"z":{"NMAlarmID":"1","ID":"2",
           "SignalNumber":"3"},"m":"not an entry","a":{}}})",
       "InitSetting 1 b_mode_:3\nhere 1\nhere 2\n"
       "here a\n1 NMAlarmID is missing\n1 ID is missing\n1 SignalNumber is missing\n"
       "mobile:a:;;; level:0 value:0\n"
       "here m\n"
       "here z\nmobile:z:1;2;3; level:0 value:0\n",
       {{"a", ";;;"}, {"z", "1;2;3;"}},
       {}},
      {"numbers and wrong kinds in the fields",
       R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"k":{"NMAlarmID":12,"ID":[1],
           "SignalNumber":{"x":1},"SignalName":true}}})",
       "InitSetting 1 b_mode_:3\nhere 1\nhere 2\nhere k\nmobile:k:12;;; level:0 value:0\n",
       {{"k", "12;;;"}},
       {{"k", "true"}}},
      {"mode 3 without thresholdSetting", R"({"appSetting":{"b_mode":"3"}})",
       "InitSetting 1 b_mode_:3\nhere 1\n", {}, {}},
      {"thresholdSetting that is not an object", R"({"appSetting":{"b_mode":"3"},"thresholdSetting":"x"})",
       "InitSetting 1 b_mode_:3\nhere 1\nhere 2\n", {}, {}},
      {"mode 2 reads no thresholds",
       R"({"appSetting":{"b_mode":"2"},"thresholdSetting":{"220600120010":{"ID":"7"}}})",
       "InitSetting 1 b_mode_:2\n", {}, {}},
      {"mode text 3x is 3",
       R"({"appSetting":{"b_mode":"3x"},"thresholdSetting":{"k":{"NMAlarmID":"1","ID":"2",
           "SignalNumber":"3"}}})",
       "InitSetting 1 b_mode_:3\nhere 1\nhere 2\nhere k\nmobile:k:1;2;3; level:0 value:0\n",
       {{"k", "1;2;3;"}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceRig rig;
    std::string printed;
    {
      StdoutCapture out;
      ASSERT_NO_THROW(EXPECT_TRUE(rig.init(row.json, 1)));
      // The text is copied out before the capture ends with this block, so that the comparisons
      // below run after it.
      printed = out.text();
    }
    EXPECT_EQ(row.printed, printed);
    EXPECT_EQ(row.ids, rig.dev().alarm_ids);
    EXPECT_EQ(row.names, rig.dev().signal_names);
  }
}

// The mobile line reads the host's maps with insert-on-miss lookup.
TEST(Config, ThresholdKeysMissingInTheHostMapsAreEntered) {
  norv_538 dev;
  dev.data_id = 1;
  // No host Init runs on this bare device, so the test fills the maps by hand and leaves "new" out
  // on purpose.
  dev.threshold_levels["known"] = 4;
  dev.threshold_values["known"] = 1.25f;
  const Configured c = configure(dev, json(R"({"appSetting":{"b_mode":"3"},
      "thresholdSetting":{"known":{"NMAlarmID":"1","ID":"2","SignalNumber":"3"},
                          "new":{"NMAlarmID":"4","ID":"5","SignalNumber":"6"}}})"));
  EXPECT_NE(std::string::npos, c.out.find("mobile:known:1;2;3; level:4 value:1.25\n")) << c.out;
  EXPECT_NE(std::string::npos, c.out.find("mobile:new:4;5;6; level:0 value:0\n")) << c.out;
  // The count has to be checked before the value: operator[] on the next line would itself enter a
  // missing key with 0 and hide the failure.
  ASSERT_EQ(1u, dev.threshold_levels.count("new"));
  EXPECT_EQ(0, dev.threshold_levels["new"]);
  ASSERT_EQ(1u, dev.threshold_values.count("new"));
  EXPECT_EQ(0.0f, dev.threshold_values["new"]);
}

// The protocol driver's level answers true whatever the transport says; the
// level below hands on the transport's result, and a value the transport
// cannot take is a refusal, not an exception.
TEST(Config, Results) {
  struct Row {
    const char* json;
    bool transport_result;
  };
  // Address 3 is accepted and 300 refused, as is a timeout of 0. 1e20 does not fit an integer, and
  // the conversion must end in a false result, not in an exception reaching the caller.
  const std::vector<Row> rows = {
      {"{}", true},
      {R"({"appSetting":{"address":"3"}})", true},
      {R"({"appSetting":{"address":"300"}})", false},
      {R"({"appSetting":{"timeout_ms":"0"}})", false},
      {R"({"appSetting":{"address":1e20}})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    norv_538 dev;
    const Json::Value cfg = json(row.json);
    bool r = false;
    ASSERT_NO_THROW(r = dev.InitSetting(cfg));
    EXPECT_TRUE(r);
    // A second device, so that nothing set by the first call can affect the result of the lower
    // level.
    norv_538 lower;
    lower.data_id = 42;
    // Naming the base class calls its version directly and skips the override in norv_538, which
    // would answer true.
    ASSERT_NO_THROW(r = lower.Uni::InitSetting(cfg));
    EXPECT_EQ(row.transport_result, r);
    // The data id reaches the record in the refused rows too, so the copy does not depend on the
    // transport's result.
    EXPECT_EQ(42u, lower.record.data_id.get());
  }
}

TEST(Config, InstallationSettingsPassOnToTheTransport) {
  norv_538 dev;
  // One appSetting object serves two levels: address ends up in the transport's field and has_ac
  // in the device's own.
  configure(dev, json(R"({"appSetting":{"address":"7","has_ac":"0"}})"));
  EXPECT_EQ(7, dev.address);
  EXPECT_FALSE(dev.has_ac);
}

}  // namespace
