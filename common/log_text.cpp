#include "common/log_text.h"

#include <cstdio>

namespace norv {

std::string log_line_text(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

void say(const std::string& msg) {
  std::fprintf(stderr, "smd-host: %s\n", log_line_text(msg).c_str());
}

}  // namespace norv
