// Remote controls by control code.
#pragma once
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <json/json.h>

namespace norv {
namespace control_detail {

// A single-precision value as the conversion of a request gives it: the
// double rounded to the nearest float. False when that is not a finite
// number (NaN, an infinity, or a double beyond the float range).
inline bool narrow_finite(double d, float& out) {
  if (!std::isfinite(d)) return false;
  // Half an ulp above FLT_MAX: from here on the nearest float is infinity.
  const double kOverflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  const double mag = std::fabs(d);
  if (mag >= kOverflow) return false;
  if (mag > static_cast<double>(FLT_MAX))
    out = d > 0 ? FLT_MAX : -FLT_MAX;  // rounds down to the largest float
  else
    out = static_cast<float>(d);
  return true;
}

// The rectifier commands of code 320 by signal ID.
struct IdCommand {
  const char* signal_id;
  unsigned char command;
  unsigned char argument;
};

const IdCommand kIdCommands[] = {
    {"419500201001", 0xE5, 1}, {"419500201002", 0xE5, 2}, {"419500201003", 0xE5, 3},
    {"419500200001", 0xE6, 1}, {"419500200002", 0xE6, 2}, {"419500200003", 0xE6, 3},
    {"419500600001", 0x1F, 2}, {"419500601001", 0x10, 2}, {"419500602001", 0x11, 2},
};

}  // namespace control_detail
}  // namespace norv

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::DeviceIoControl(int code, const void* in, int in_len, void* out,
                                                  int out_cap, int& out_len) {
  namespace ctl = norv::control_detail;
  // A missing input or a negative length is an empty input; a missing output
  // has no room.
  const unsigned char* const in_bytes = static_cast<const unsigned char*>(in);
  const std::size_t in_size = (in_bytes != nullptr && in_len > 0) ? static_cast<std::size_t>(in_len) : 0;
  const int room = out != nullptr ? out_cap : 0;
  auto write_int = [&](std::int32_t v) {
    std::memcpy(out, &v, sizeof v);
    out_len = static_cast<int>(sizeof v);
  };

  switch (code) {
    case 300: {
      // Seven bytes for the rectifier group, passed on unchanged.
      this->cmd_state = 300;
      control_result = -1;
      this->OpenPort();
      if (in_size != 7) return -1;
      this->write_pmbus_cmd(0x41, 0x4E, in_bytes, 7);
      if (room >= 4) write_int(1);
      return 0;
    }
    case 310: {
      // A DC distribution parameter from a JSON request
      // {"signal_id": "006201", "SetValue": "53.5"}.
      control_result = -1;
      this->cmd_state = 310;
      this->OpenPort();
      const char* const text = in_size ? reinterpret_cast<const char*>(in_bytes) : "";
      Json::Value root;
      Json::Reader reader;
      if (!reader.parse(text, text + in_size, root, true)) return -1;
      // Member access on anything but an object would throw in the library.
      if (!root.isObject()) return -1;
      const Json::Value& sid = root["signal_id"];
      if (sid.isNull()) return 0;
      if (!sid.isString()) return -1;
      const std::string id = sid.asString();
      if (id.empty()) return 0;
      unsigned char param;
      if (id == "006201")
        param = 0xDC;
      else if (id == "006202")
        param = 0xDB;
      else
        return 0;
      const Json::Value& sv = root["SetValue"];
      if (sv.isNull()) return 0;
      double d;
      if (sv.isString()) {
        // As atof: leading blanks skipped, the longest number prefix taken,
        // the rest ignored. c_str() ends the text at its first zero byte. A
        // text that does not begin with a number is refused: taken as 0 it
        // would set the rectifiers to 0 V.
        const std::string s = sv.asString();
        const char* const begin = s.c_str();
        char* end = nullptr;
        d = std::strtod(begin, &end);
        if (end == begin) return -1;
      } else if (sv.type() == Json::intValue || sv.type() == Json::uintValue ||
                 sv.type() == Json::realValue) {
        d = sv.asDouble();
      } else {
        return -1;
      }
      // A NaN or infinite parameter is never sent to the power system.
      float value;
      if (!ctl::narrow_finite(d, value)) return -1;
      control_result = -1;
      unsigned char data[5];
      data[0] = param;
      std::uint32_t u;
      std::memcpy(&u, &value, sizeof u);
      for (int i = 0; i < 4; ++i) data[1 + i] = static_cast<unsigned char>(u >> (8 * i));
      this->write_pmbus_cmd(0x42, 0x48, data, 5);
      return 0;
    }
    case 320: {
      // One of the fixed rectifier commands, chosen by signal ID. The poll
      // state is left alone.
      this->host_state = 320;
      control_result = -1;
      this->OpenPort();
      const std::string id =
          in_size ? std::string(reinterpret_cast<const char*>(in_bytes), in_size) : std::string();
      for (const ctl::IdCommand& c : ctl::kIdCommands) {
        if (id == c.signal_id) {
          const unsigned char data[2] = {c.command, c.argument};
          this->write_pmbus_cmd(0x41, 0x45, data, 2);
          break;
        }
      }
      return 0;
    }
    default:
      // Whether the unit has answered the last control.
      if (room >= 4)
        write_int(control_result);
      else
        out_len = 0;
      return 0;
  }
}
