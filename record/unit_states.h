#pragma once
// What the unit's status and alarm bytes in the record mean, in words, where
// their meaning is known: a rectifier module's on/off, charge mode and
// current limiting, its alarms, and the alarm bytes of the AC inputs and DC
// units. A byte with a value of no known meaning is named with its value.
#include <string>
#include <vector>

#include "record/norv_538_data.h"

namespace norv {

struct ModuleState {
  std::string power;    // "on", "off", or "status 0xNN"
  std::string charge;   // "float", "equalise", "test", or "mode 0xNN"
  bool limiting = false;
  // "fault", "fan", "over-temp", "no response", "limit 0xNN" (status byte 2
  // of another value), "alarm 0xNN" (an alarm byte of another value); empty
  // when the module reports nothing wrong.
  std::vector<std::string> alarms;
};

ModuleState module_state(const norv_rc_channel_t& m);

// Alarms of an AC input channel: its user-defined alarm bytes that the
// device's status rules test ("breaker tripped", "surge arrester",
// "outage 1".."outage 3", "switch-over failed", "panel no response"), then
// "alarm NN NN NN NN" when its four alarm bytes are not all zero.
std::vector<std::string> ac_channel_alarms(const norv_ac_channel_t& c);

// Alarms of a DC unit: "alarm 0xNN" for a non-zero first alarm byte, then
// "N of M group alarms" and "N of M user alarms" for the alarm-byte groups
// with non-zero bytes.
std::vector<std::string> dc_alarms(const norv_dc_t& d);

// The words joined with ", ", or "ok" when there are none.
std::string alarm_words(const std::vector<std::string>& words);

}  // namespace norv
