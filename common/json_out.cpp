/*
 * Writes JSON strings, numbers and hex text, and reads hex back. The functions that return a
 * string for text and hex wrap the appending ones, so both forms follow the same rules. String
 * bytes from 0x80 up go through a UTF-8 check before they are copied; numbers use std::to_chars,
 * which does not depend on the locale.
 */
#include "common/json_out.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace norv {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t len;
  unsigned int cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and a stray continuation byte is no start
  // either; these fall through to the 0 below.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checked before the continuation bytes
  // are read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 has the right shape but decodes to 0,
  // and ED A0 80 decodes to the surrogate U+D800.
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

}  // namespace

std::string json_string(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

void append_json_string(std::string& out, const std::string& text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(text, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        // Skips just the one bad byte, so a valid character right after it is kept; a broken
        // sequence can thus give several replacement characters.
        ++i;
      } else {
        out.append(text, i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string float_text(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating NUL, so the length has to come from r.ptr.
  return std::string(buf, r.ptr);
}

std::string json_number(float v) {
  if (!std::isfinite(v)) return "null";
  return float_text(v);
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string hex_string(const unsigned char* data, std::size_t n) {
  std::string out;
  append_hex(out, data, n);
  return out;
}

void append_hex(std::string& out, const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out[at + 2 * i] = digits[data[i] >> 4];
    out[at + 2 * i + 1] = digits[data[i] & 0x0F];
  }
}

bool parse_hex(const std::string& text, std::string& bytes) {
  bytes.clear();
  // The first digit of a pair while its second is awaited, -1 between pairs: in "4a" it holds 4,
  // then 0x4a is stored and it goes back to -1.
  int high = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else if (ch == ' ' || ch == '\t') {
      if (high >= 0) return false;  // a blank inside a byte pair
      continue;
    } else {
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      bytes += static_cast<char>((high << 4) | v);
      high = -1;
    }
  }
  // A digit left over means an odd count. On failure bytes keeps the pairs read so far, so callers
  // must go by the result; empty text succeeds with no bytes.
  return high < 0;
}

}  // namespace norv
