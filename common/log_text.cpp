#include "common/log_text.h"

#include <cstdio>

namespace norv {

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at
// text[i] (no overlong forms, no surrogates, nothing past U+10FFFF); 0 when
// there is none.
std::size_t utf8_sequence(const std::string& text, std::size_t i) {
  const auto at = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  return n;
}

}  // namespace

std::string log_line_text(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      out += text[i++];
      continue;
    }
    if (b >= 0x80) {
      if (const std::size_t n = utf8_sequence(text, i)) {
        out.append(text, i, n);
        i += n;
        continue;
      }
    }
    // A control byte, or a byte that is not part of well-formed UTF-8.
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
    ++i;
  }
  return out;
}

void say(const std::string& msg) {
  std::fprintf(stderr, "smd-host: %s\n", log_line_text(msg).c_str());
}

}  // namespace norv
