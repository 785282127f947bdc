#include "record/alarm_names.h"

#include <cstddef>
#include <cstring>

namespace norv {

namespace {

struct Name {
  const char* text;     // the device's text (whole name, or the part after a prefix)
  const char* english;
};

// Alarms named by one fixed text: the input power interruption rule and the
// configured AC input and DC total voltage rules.
const Name kWhole[] = {
    {"输入电源中断告警", "Input power supply interrupted"},
    {"001#48V直流系统交流输入电压过高告警", "AC input voltage too high"},
    {"001#48V直流系统交流输入电压过低告警", "AC input voltage too low"},
    {"001#48V直流系统交流输入停电告警", "AC input power outage"},
    {"001#48V直流系统交流输入频率过高告警", "AC input frequency too high"},
    {"001#48V直流系统交流输入频率过低告警", "AC input frequency too low"},
    {"48V直流系统直流总电压过低告警", "DC total voltage too low"},
    {"48V直流系统直流总电压超低告警", "DC total voltage extremely low"},
    {"直流总电压过高告警", "DC total voltage too high"},
};

// Per AC input channel: "第" N "路交流输入-" followed by one of these.
const Name kAcChannel[] = {
    {"交流输入空开跳", "input breaker tripped"},
    {"防雷器断", "surge arrester disconnected"},
    {"交流输入1停电", "input 1 power outage"},
    {"交流输入2停电", "input 2 power outage"},
    {"交流输入3停电", "input 3 power outage"},
    {"市电切换失败", "mains switch-over failed"},
    {"交流屏通讯中断", "AC panel communication lost"},
};

// Per rectifier module: "模块" N followed by one of these.
const Name kModule[] = {
    {"模块故障告警状态", "fault"},
    {"模块风扇告警", "fan alarm"},
    {"模块过温告警状态", "over-temperature"},
    {"整流模块通信状态告警", "no response"},
};

// Reads a decimal number without a leading zero at text[pos]; its end in end.
bool number_at(const std::string& text, std::size_t pos, std::size_t& end) {
  end = pos;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end > pos && text[pos] != '0';
}

template <std::size_t N>
const char* find_in(const Name (&table)[N], const std::string& text) {
  for (const Name& n : table)
    if (text == n.text) return n.english;
  return nullptr;
}

bool starts_with(const std::string& s, const char* prefix, std::size_t& len) {
  len = std::strlen(prefix);
  return s.compare(0, len, prefix) == 0;
}

}  // namespace

std::string english_alarm_name(const std::string& name) {
  if (const char* e = find_in(kWhole, name)) return e;
  std::size_t len = 0;
  std::size_t end = 0;
  if (starts_with(name, "第", len) && number_at(name, len, end)) {
    const std::string number = name.substr(len, end - len);
    std::size_t mid = 0;
    const std::string rest = name.substr(end);
    if (starts_with(rest, "路交流输入-", mid))
      if (const char* e = find_in(kAcChannel, rest.substr(mid)))
        return "AC channel " + number + ": " + e;
  }
  if (starts_with(name, "模块", len) && number_at(name, len, end))
    if (const char* e = find_in(kModule, name.substr(end)))
      return "Module " + name.substr(len, end - len) + ": " + e;
  return std::string();
}

}  // namespace norv
