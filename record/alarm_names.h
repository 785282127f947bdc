#pragma once
// English names for the alarms the device reports. The device names its
// alarms in its own (Chinese) texts, which the host keeps and shows as they
// are; this table gives each known text an English name to show beside it.
#include <string>

namespace norv {

// The English name of an alarm from the device's name text, "" when the
// text is not one the device produces. Texts with a channel or module
// prefix ("第2路交流输入-", "模块12") give the number in the English name
// ("AC channel 2: ...", "Module 12: ...").
std::string english_alarm_name(const std::string& device_name);

}  // namespace norv
