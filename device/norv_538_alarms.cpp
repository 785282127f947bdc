// Status alarm rules of norv_538: per AC input channel and per rectifier module.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string>

#include "device/norv_538.h"

namespace {

// One status rule: the alarm byte k of the entry's user-defined alarm bytes
// is compared with the value that signals the alarm.
struct StatusRule {
  int level;
  const char* key;
  const char* signal_id;
  const char* value_text;
  const char* text;  // appended to the channel or module prefix
  int byte;
  unsigned char alarm_value;
};

const StatusRule kAcRules[] = {
    {1, "p40_44_0", "419410701", "0", "交流输入空开跳", 0, 5},
    {1, "p40_44_2", "419410901", "0", "防雷器断", 2, 5},
    {1, "p40_44_3", "419415001", "0", "交流输入1停电", 3, 0xE1},
    {1, "p40_44_4", "419415001", "0", "交流输入2停电", 4, 0xE1},
    {1, "p40_44_5", "419415001", "0", "交流输入3停电", 5, 0xE1},
    {1, "p40_44_6", "419400101", "0", "市电切换失败", 6, 0xE3},
    {1, "p40_44_7", "419400201", "0", "交流屏通讯中断", 7, 0xE2},
};

const StatusRule kModuleRules[] = {
    {3, "norvRC_0", "419430501", "1", "模块故障告警状态", 0, 1},
    {4, "norvRC_1", "419431C01", "1", "模块风扇告警", 1, 1},
    {3, "norvRC_2", "419240403", "1", "模块过温告警状态", 2, 1},
    {4, "norvRC_3", "419400201", "226", "整流模块通信状态告警", 3, 0xE2},
};

// The rules' byte numbers must lie inside the entries' alarm bytes.
static_assert(norv_ac_channel_t::p40_44_SIZE() >= 8, "AC rules read p40_44[0..7]");
static_assert(norv_rc_channel_t::P41_44_SIZE() >= 4, "module rules read p41_44[0..3]");

// A rule's texts as the host takes them, made once: the rules of a round
// then make no text of their own but the name.
struct RuleTexts {
  std::string key;
  std::string signal_id;
  std::string value_text;
  std::size_t text_len;
};

template <std::size_t N>
std::array<RuleTexts, N> make_texts(const StatusRule (&rules)[N]) {
  std::array<RuleTexts, N> out;
  for (std::size_t k = 0; k < N; ++k)
    out[k] = RuleTexts{rules[k].key, rules[k].signal_id, rules[k].value_text,
                       std::strlen(rules[k].text)};
  return out;
}

// Appends n (1, 2, ...) in decimal, without leading zeros.
void append_number(std::string& s, std::size_t n) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
  s.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

void norv_538::RunCheckThreshold() {
  pmbuspower_538::RunCheckThreshold();

  static const std::array<RuleTexts, std::size(kAcRules)> ac_texts = make_texts(kAcRules);
  static const std::array<RuleTexts, std::size(kModuleRules)> module_texts =
      make_texts(kModuleRules);

  // Every name is the entry's prefix followed by the rule's text, made in
  // one buffer that the device keeps: the prefix once per entry, then each
  // rule's text in place of the last one's.
  std::string& name = alarm_name_;
  // Each call carries the running number alarm_index, which the round
  // completion has set to 1.
  auto report = [this, &name](const StatusRule& r, const RuleTexts& t, std::size_t prefix_len,
                              const unsigned char* bytes) {
    const bool outcome = bytes[r.byte] == r.alarm_value;
    const unsigned short number = alarm_index++;
    name.resize(prefix_len);
    name.append(r.text, t.text_len);
    CheckThresholdBool(r.level, t.key, t.signal_id, t.value_text, name, outcome, number);
  };

  // The counts are the unit's; the record holds only so many entries.
  if (has_ac) {
    const std::size_t n =
        std::min<std::size_t>(record.acDist.channel_count, std::size(record.acChannel));
    for (std::size_t i = 0; i < n; ++i) {
      name.assign("第");
      append_number(name, i + 1);
      name.append("路交流输入-");
      const std::size_t prefix_len = name.size();
      for (std::size_t k = 0; k < std::size(kAcRules); ++k)
        report(kAcRules[k], ac_texts[k], prefix_len, record.acChannel[i].p40_44);
    }
  }
  const std::size_t m =
      std::min<std::size_t>(record.rc_channel_count, std::size(record.rcChannel));
  for (std::size_t j = 0; j < m; ++j) {
    name.assign("模块");
    append_number(name, j + 1);
    const std::size_t prefix_len = name.size();
    for (std::size_t k = 0; k < std::size(kModuleRules); ++k)
      report(kModuleRules[k], module_texts[k], prefix_len, record.rcChannel[j].p41_44);
  }
}
