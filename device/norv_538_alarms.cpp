// Status alarm rules of norv_538: per AC input channel and per rectifier module.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include <boost/lexical_cast.hpp>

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

// Every text a rule hands the host, made once for all devices: its key,
// signal ID and value text, and its name for each entry the record can
// hold (the entry's prefix followed by the rule's text). A round's rules
// then make no text at all.
struct RuleTexts {
  std::string key;
  std::string signal_id;
  std::string value_text;
};

template <std::size_t N, std::size_t Entries>
struct RuleTable {
  std::array<RuleTexts, N> texts;
  std::array<std::array<std::string, N>, Entries> names;  // [entry][rule]
};

// prefix_head, the entry's number (1, 2, ...) in decimal, prefix_tail.
template <std::size_t N, std::size_t Entries>
RuleTable<N, Entries> make_table(const StatusRule (&rules)[N], const char* prefix_head,
                                 const char* prefix_tail) {
  RuleTable<N, Entries> t;
  for (std::size_t k = 0; k < N; ++k)
    t.texts[k] = RuleTexts{rules[k].key, rules[k].signal_id, rules[k].value_text};
  for (std::size_t e = 0; e < Entries; ++e) {
    std::string prefix = prefix_head;
    prefix += boost::lexical_cast<std::string>(e + 1);
    prefix += prefix_tail;
    for (std::size_t k = 0; k < N; ++k) t.names[e][k] = prefix + rules[k].text;
  }
  return t;
}

// As many entries as the record holds.
constexpr std::size_t kAcEntries = norv_538_Data_t::kAcChannels;
constexpr std::size_t kModuleEntries = norv_538_Data_t::kRcChannels;
using AcTable = RuleTable<std::size(kAcRules), kAcEntries>;
using ModuleTable = RuleTable<std::size(kModuleRules), kModuleEntries>;

const AcTable& ac_table() {
  static const AcTable t = make_table<std::size(kAcRules), kAcEntries>(kAcRules, "第", "路交流输入-");
  return t;
}
const ModuleTable& module_table() {
  static const ModuleTable t =
      make_table<std::size(kModuleRules), kModuleEntries>(kModuleRules, "模块", "");
  return t;
}

}  // namespace

void norv_538::RunCheckThreshold() {
  pmbuspower_538::RunCheckThreshold();

  // Each call carries the running number alarm_index, which the round
  // completion has set to 1.
  auto report = [this](const StatusRule& r, const RuleTexts& t, const std::string& name,
                       const unsigned char* bytes) {
    const bool outcome = bytes[r.byte] == r.alarm_value;
    const unsigned short number = alarm_index++;
    CheckThresholdBool(r.level, t.key, t.signal_id, t.value_text, name, outcome, number);
  };

  // The counts are the unit's; the record holds only so many entries.
  if (has_ac) {
    const AcTable& t = ac_table();
    const std::size_t n =
        std::min<std::size_t>(record.acDist.channel_count, std::size(record.acChannel));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < std::size(kAcRules); ++k)
        report(kAcRules[k], t.texts[k], t.names[i][k], record.acChannel[i].p40_44);
  }
  const ModuleTable& t = module_table();
  const std::size_t m =
      std::min<std::size_t>(record.rc_channel_count, std::size(record.rcChannel));
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t k = 0; k < std::size(kModuleRules); ++k)
      report(kModuleRules[k], t.texts[k], t.names[j][k], record.rcChannel[j].p41_44);
}
