// The body of smd-host's screen as a power engineer reads it: the unit's
// status and alarm bytes in words, the alarms' English names beside the
// device's texts, and a screenful that never wraps or scrolls.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "record/norv_538_data.h"
#include "tests/support/device_rig.h"
#include "record/alarm_names.h"
#include "site/console/status_view.h"
#include "common/text_width.h"
#include "record/unit_states.h"

namespace {

using site::AlarmChange;
using site::AlarmNews;
using site::AlarmState;
using site::RoundStatus;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- terminal columns ---------------------------------------------------------

TEST(ScreenText, WideCharactersTakeTwoColumns) {
  struct Case {
    const char* text;
    int width;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"53.50 V", 7},
      {"45 °C", 5},                     // the degree sign is narrow
      {"模块1模块故障告警状态", 21},    // ten wide characters and a digit
      {"第2路交流输入-交流输入1停电", 27},
      {"\xff\xfe", 2},                  // bytes that start no character: one column each
      {"\xe6\xa8", 2},                  // a character cut short
  };
  for (const Case& c : cases) EXPECT_EQ(norv::display_width(c.text), c.width) << c.text;
}

TEST(ScreenText, CutsToTheWidthWithoutSplittingACharacter) {
  const std::string name = "L4 模块12整流模块通信状态告警 (Module 12: no response)";
  for (int w = 0; w <= 60; ++w) {
    const std::string cut = norv::cut_to_width(name, w);
    EXPECT_LE(norv::display_width(cut), w) << w << ": " << cut;
    if (norv::display_width(name) <= w) {
      EXPECT_EQ(cut, name);
    } else if (w >= 3) {
      EXPECT_EQ(cut.substr(cut.size() - 3), "...") << w;
      // The kept start is whole characters of the text.
      EXPECT_EQ(name.compare(0, cut.size() - 3, cut, 0, cut.size() - 3), 0) << w;
      EXPECT_GE(norv::display_width(cut), w - 1) << w;  // at most a wide character short
    }
  }
}

// ---- status and alarm bytes in words --------------------------------------------

TEST(ScreenWords, ModuleStatusAndAlarmBytes) {
  struct Case {
    unsigned status[3];
    unsigned alarm;
    unsigned user[4];
    const char* power;
    const char* charge;
    bool limiting;
    const char* alarms;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0}, 0, {0, 0, 0, 0}, "on", "float", false, "ok"},
      {{1, 0, 1}, 0, {0, 0, 0, 0}, "off", "equalise", false, "ok"},
      {{0, 1, 2}, 0, {0, 0, 0, 0}, "on", "test", true, "ok"},
      {{7, 0, 9}, 0, {0, 0, 0, 0}, "status 0x07", "mode 0x09", false, "ok"},
      {{0, 3, 0}, 0, {0, 0, 0, 0}, "on", "float", false, "limit 0x03"},
      // The fault shows once whether the alarm byte or the user byte says it.
      {{0, 0, 0}, 1, {1, 0, 0, 0}, "on", "float", false, "fault"},
      {{0, 0, 0}, 0, {1, 0, 0, 0}, "on", "float", false, "fault"},
      {{0, 0, 0}, 0x10, {0, 1, 1, 0xE2}, "on", "float", false,
       "alarm 0x10, fan, over-temp, no response"},
      // Values the module rules do not take as alarms.
      {{0, 0, 0}, 0, {2, 2, 2, 0xE1}, "on", "float", false, "ok"},
      {{0, 0, 0}, 0, {0, 0, 0, 1}, "on", "float", false, "ok"},
  };
  for (const Case& c : cases) {
    norv_rc_channel_t m;
    std::memset(&m, 0, sizeof m);
    for (int i = 0; i < 3; ++i) m.status[i] = static_cast<uint8_t>(c.status[i]);
    m.alarm = static_cast<uint8_t>(c.alarm);
    for (int i = 0; i < 4; ++i) m.p41_44[i] = static_cast<uint8_t>(c.user[i]);
    const norv::ModuleState st = norv::module_state(m);
    EXPECT_EQ(st.power, c.power) << c.alarms;
    EXPECT_EQ(st.charge, c.charge) << c.alarms;
    EXPECT_EQ(st.limiting, c.limiting) << c.alarms;
    EXPECT_EQ(norv::alarm_words(st.alarms), c.alarms);
  }
}

TEST(ScreenWords, AcChannelAlarmBytes) {
  struct Case {
    int byte;  // user-defined alarm byte set, -1 for none
    unsigned value;
    unsigned alarm0;
    const char* words;
  };
  const std::vector<Case> cases = {
      {-1, 0, 0, "ok"},
      {0, 5, 0, "breaker tripped"},
      {2, 5, 0, "surge arrester"},
      {3, 0xE1, 0, "outage 1"},
      {4, 0xE1, 0, "outage 2"},
      {5, 0xE1, 0, "outage 3"},
      {6, 0xE3, 0, "switch-over failed"},
      {7, 0xE2, 0, "panel no response"},
      {1, 5, 0, "ok"},       // byte 1 has no rule
      {3, 0xE2, 0, "ok"},    // not the outage value
      {3, 0xE1, 1, "outage 1, alarm 01 00 00 00"},
  };
  for (const Case& c : cases) {
    norv_ac_channel_t ch;
    std::memset(&ch, 0, sizeof ch);
    if (c.byte >= 0) ch.p40_44[c.byte] = static_cast<uint8_t>(c.value);
    ch.alarm[0] = static_cast<uint8_t>(c.alarm0);
    EXPECT_EQ(norv::alarm_words(norv::ac_channel_alarms(ch)), c.words) << c.byte;
  }
}

TEST(ScreenWords, DcAlarmBytesCountOnlyWhatTheUnitReported) {
  norv_dc_t d;
  std::memset(&d, 0, sizeof d);
  EXPECT_EQ(norv::alarm_words(norv::dc_alarms(d)), "ok");
  d.alarm = 2;
  d.alert_m_count = 4;
  d.alert_m[1] = 3;
  d.alert_m[3] = 1;
  d.alert_m[5] = 1;  // beyond the reported count: left over from before, not counted
  d.alert_p_count = 200;  // more than the record holds: only the stored bytes are read
  d.alert_p[12] = 1;
  EXPECT_EQ(norv::alarm_words(norv::dc_alarms(d)),
            "alarm 0x02, 2 of 4 group alarms, 1 of 200 user alarms");
}

// ---- English names ----------------------------------------------------------------

// Every alarm name the device can report: the analog rules of both alarm
// modes with every level on, and the status rules of two AC channels and
// forty modules.
std::vector<norvtest::SinkCall> every_alarm_the_device_reports() {
  std::vector<norvtest::SinkCall> all;
  for (int mode : {1, 2}) {
    norvtest::DeviceRig rig;
    norv_538& d = rig.dev();
    d.b_mode = mode;
    for (const char* id : {"220600120010", "220600130010", "220600140010", "220600160010",
                           "220600170010", "210600320010", "210600330010", "210600340010"})
      d.threshold_levels[id] = 1;
    d.record.acDist.channel_count = 2;
    d.record.rc_channel_count = 40;
    d.alarm_index = 1;
    d.RunCheckThreshold();
    for (const auto& c : rig.sink.of({"CheckThresholdBool"})) all.push_back(c);
  }
  return all;
}

TEST(AlarmNames, EveryAlarmTheDeviceReportsHasAnEnglishName) {
  const auto calls = every_alarm_the_device_reports();
  // 1 + 8 analog rules, 2 x 7 channel rules per mode, 40 x 4 module rules per mode.
  ASSERT_EQ(calls.size(), 9u + 2 * (14u + 160u));
  std::set<std::string> names;
  for (const auto& c : calls) {
    const std::string english = norv::english_alarm_name(c.name);
    EXPECT_FALSE(english.empty()) << c.key << " " << c.name;
    names.insert(english);
  }
  // Distinct alarms get distinct English names.
  std::set<std::string> texts;
  for (const auto& c : calls) texts.insert(c.name);
  EXPECT_EQ(names.size(), texts.size());
}

TEST(AlarmNames, NumbersComeFromThePrefixAndOtherTextsAreUnknown) {
  struct Case {
    const char* name;
    const char* english;
  };
  const std::vector<Case> cases = {
      {"输入电源中断告警", "Input power supply interrupted"},
      {"48V直流系统直流总电压超低告警", "DC total voltage extremely low"},
      {"第2路交流输入-交流输入3停电", "AC channel 2: input 3 power outage"},
      {"第1路交流输入-交流屏通讯中断", "AC channel 1: AC panel communication lost"},
      {"模块1模块故障告警状态", "Module 1: fault"},
      {"模块12整流模块通信状态告警", "Module 12: no response"},
      {"模块40模块过温告警状态", "Module 40: over-temperature"},
      {"", ""},
      {"交流输入停电", ""},                 // not one of the device's texts
      {"模块模块故障告警状态", ""},         // no module number
      {"模块01模块故障告警状态", ""},       // the device writes no leading zero
      {"模块1模块故障告警状态x", ""},
      {"第1路交流输入-", ""},
      {"第x路交流输入-防雷器断", ""},
      {"第1路交流输入-模块风扇告警", ""},   // a module text after a channel prefix
      {"模块3防雷器断", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(norv::english_alarm_name(c.name), c.english) << c.name;
}

TEST(AlarmNames, LineModeNamesKnownAlarmsInEnglishToo) {
  AlarmNews n{AlarmChange::Rose,
              AlarmState{{"norvRC_0", "419430501", 5}, 3, "1", "模块2模块故障告警状态", true}, 7,
              ""};
  EXPECT_EQ(site::alarm_news_line(n),
            "alarm rise   模块2模块故障告警状态 (Module 2: fault)  "
            "[419430501 norvRC_0 #5] value 1 level 3");
  n.state.name = "某个告警";  // a text the table does not know stays alone
  EXPECT_EQ(site::alarm_news_line(n),
            "alarm rise   某个告警  [419430501 norvRC_0 #5] value 1 level 3");
}

// ---- a full screen ------------------------------------------------------------------

// A busy system: 40 modules with some faults, two AC inputs with an outage,
// two DC units with alarms, dozens of active alarms in Chinese, recent
// changes, queries and line errors.
RoundStatus busy_round() {
  norv_538_Data_t r;
  std::memset(&r, 0, sizeof r);
  r.acDist.channel_count = 2;
  for (int i = 0; i < 2; ++i) {
    r.acChannel[i].a.set(230.1f);
    r.acChannel[i].b.set(229.8f);
    r.acChannel[i].c.set(230.4f);
    r.acChannel[i].f.set(50.0f);
  }
  r.acChannel[1].p40_44[3] = 0xE1;
  r.acChannel[1].p40_44[0] = 5;
  r.acChannel[1].alarm[0] = 1;
  r.rc_common.set(53.5f);
  r.rc_channel_count = 40;
  for (int j = 0; j < 40; ++j) r.rcChannel[j].value.set(108.25f);
  r.rcChannel[1].alarm = 1;
  r.rcChannel[4].p41_44[3] = 0xE2;
  r.rcChannel[6].status[0] = 1;
  r.rcChannel[39].p41_44[1] = 1;
  r.dcDist.dc_v.set(53.5f);
  r.dcDist.dc_i.set(4330.0f);
  r.dcDist2.dc_v.set(53.4f);
  r.dcDist2.dc_i.set(21.3f);
  r.dcDist2.alarm = 2;
  RoundStatus s;
  s.round = 1234567;
  s.time = "2024-05-17 09:03:58";
  s.header = "smd-host  norv_538 (data id 1)  on /dev/ttyUSB0 at 9600 baud, address 1, and more";
  s.record.assign(reinterpret_cast<const char*>(&r), sizeof r);
  s.commands = 9;
  for (unsigned j = 1; j <= 30; ++j)
    s.active.push_back(AlarmState{{"norvRC_3", "419400201", j}, 4, "226",
                                  "模块" + std::to_string(j) + "整流模块通信状态告警",
                                  true});
  s.active.push_back(AlarmState{{"220600120010", "220600120010", 1}, 2,
                                "ua1:230.1 ub1:229.8 uc1:230.4 ua2:230.1 ub2:229.8 uc2:230.4",
                                "001#48V直流系统交流输入电压过高告警", true});
  for (unsigned j = 0; j < 8; ++j)
    s.recent.push_back(
        AlarmNews{j % 2 ? AlarmChange::Cleared : AlarmChange::Rose, s.active[j], 1234567, ""});
  site::QueryResult q;
  q.key = "out_v";
  q.ok = true;
  q.value = 53.5f;
  s.queries = {q};
  s.errors = {"timeout: no complete answer within the time-out of 1000 ms and a few more words"};
  return s;
}

TEST(ScreenBody, NeverWiderOrTallerThanTheTerminal) {
  const RoundStatus s = busy_round();
  struct Size {
    int width, height;
  };
  for (const Size z : {Size{80, 24}, Size{80, 22}, Size{60, 24}, Size{100, 30}, Size{132, 50},
                       Size{40, 12}, Size{80, 6}, Size{10, 24}, Size{3, 10}}) {
    const std::string t = site::render_screen(s, z.width, z.height);
    const auto lines = lines_of(t);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(z.height)) << z.width << "x" << z.height;
    for (const auto& l : lines)
      EXPECT_LE(norv::display_width(l), z.width) << z.width << "x" << z.height << ": " << l;
  }
}

TEST(ScreenBody, An80By24ScreenKeepsWhatMatters) {
  const std::string t = site::render_screen(busy_round(), 80, 24);
  // The group, every module's state in one line, the AC and DC alarms in
  // words, and the alarms with their English names.
  for (const char* want :
       {"Rectifiers: output 53.50 V, 40 modules, 4330.0 A in all",
        "39 on, 1 off; 40 float; fault #2; no response #5; fan #40",
        "input 2  230.1 / 229.8 / 230.4 V  50.00 Hz  breaker tripped, outage 1,",
        "unit 1   53.50 V   4330.00 A  ok", "unit 2   53.40 V     21.30 A  alarm 0x02",
        "Active alarms: 31", "模块1整流模块通信状态告警 (Module 1: no response)"})
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  // Too many modules for their detail: by value, faults marked.
  EXPECT_NE(t.find("#2  108.2 A!"), std::string::npos) << t;
  EXPECT_EQ(t.find(" on  float"), std::string::npos) << t;
}

TEST(ScreenBody, JsonRoundsCarryTheRectifierOutputVoltage) {
  const std::string j = site::render_status_json(busy_round());
  EXPECT_NE(j.find("\"rc_common\":53.5,\"modules\":[{\"value\":108.25,"), std::string::npos) << j;
}

TEST(ScreenBody, ModulesInDetailWhenThereIsRoom) {
  const std::string t = site::render_screen(busy_round(), 80, 0);
  EXPECT_NE(t.find("#2  108.25 A on  float     fault"), std::string::npos) << t;
  EXPECT_NE(t.find("#7  108.25 A off float     ok"), std::string::npos) << t;
  EXPECT_NE(t.find("#40 108.25 A on  float     fan"), std::string::npos) << t;
  EXPECT_NE(t.find("... and 19 more"), std::string::npos) << t;  // twelve alarms at most
}

}  // namespace
