#pragma once
// The speeds of a serial line: the one table behind every place a speed is
// taken. The serial port opens at these and no other (its termios constants
// are checked against this table when it is built); smd-host --baud, the
// site file's "baud" and norv-sim --baud accept these and refuse the rest.
#include <cstddef>
#include <string>

// Lowest first.
inline constexpr int kLineSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
inline constexpr std::size_t kLineSpeedCount = sizeof kLineSpeeds / sizeof kLineSpeeds[0];

// Whether baud is one of the line speeds.
constexpr bool is_line_speed(long long baud) {
  for (int s : kLineSpeeds)
    if (s == baud) return true;
  return false;
}

// The speeds as a list for messages and help: "1200, 2400, ..., 115200" and
// then last_separator before the last ("1200, ..., 115200 or 230400" with " or ").
inline std::string line_speeds_text(const char* last_separator) {
  std::string list;
  for (std::size_t i = 0; i < kLineSpeedCount; ++i)
    list += (i == 0 ? "" : i + 1 == kLineSpeedCount ? last_separator : ", ") +
            std::to_string(kLineSpeeds[i]);
  return list;
}

// A speed given on a command line (option is the option's name, "--baud").
// Refused with err "--baud "TEXT": expected a positive number" when the text
// is no decimal number, or "--baud "TEXT": unsupported speed (use 1200, ...
// 115200 or 230400)" when it is none of the speeds.
inline bool parse_line_speed_option(const std::string& option, const std::string& text, int& out,
                                    std::string& err) {
  long long v = 0;
  bool number = !text.empty() && text.size() <= 18;
  for (char c : text) {
    if (c < '0' || c > '9') number = false;
    if (number) v = v * 10 + (c - '0');
  }
  if (!number || v <= 0) {
    err = option + " \"" + text + "\": expected a positive number";
    return false;
  }
  if (!is_line_speed(v)) {
    err = option + " \"" + text + "\": unsupported speed (use " + line_speeds_text(" or ") + ")";
    return false;
  }
  out = static_cast<int>(v);
  return true;
}
