// Status alarm rules of norv_538: per AC input channel and per rectifier module.
#include <algorithm>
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

}  // namespace

void norv_538::RunCheckThreshold() {
  pmbuspower_538::RunCheckThreshold();

  // Each call carries the running number alarm_index, which the round
  // completion has set to 1.
  auto report = [this](const StatusRule& r, const std::string& prefix, const unsigned char* bytes) {
    const bool outcome = bytes[r.byte] == r.alarm_value;
    const unsigned short number = alarm_index++;
    CheckThresholdBool(r.level, r.key, r.signal_id, r.value_text, prefix + r.text, outcome, number);
  };

  // The counts are the unit's; the record holds only so many entries.
  if (has_ac) {
    const std::size_t n =
        std::min<std::size_t>(record.acDist.channel_count, std::size(record.acChannel));
    for (std::size_t i = 0; i < n; ++i) {
      const std::string prefix = "第" + boost::lexical_cast<std::string>(i + 1) + "路交流输入-";
      for (const StatusRule& r : kAcRules) report(r, prefix, record.acChannel[i].p40_44);
    }
  }
  const std::size_t m =
      std::min<std::size_t>(record.rc_channel_count, std::size(record.rcChannel));
  for (std::size_t j = 0; j < m; ++j) {
    const std::string prefix = "模块" + boost::lexical_cast<std::string>(j + 1);
    for (const StatusRule& r : kModuleRules) report(r, prefix, record.rcChannel[j].p41_44);
  }
}
