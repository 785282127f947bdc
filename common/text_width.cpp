/*
 * Measures UTF-8 text in terminal columns and shortens it to a given width. Both public functions
 * step through the text with decode, which gives a code point and its byte length, and char_width,
 * which turns that into 0, 1 or 2 columns.
 */
#include "common/text_width.h"

#include <cstddef>

namespace norv {

namespace {

// One character at text[pos]: its code point and length in bytes. A byte
// that does not start a valid sequence counts as one character of its own.
unsigned decode(const std::string& text, std::size_t pos, std::size_t& len) {
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  int more = 0;
  unsigned cp = c;
  if (c >= 0xF0 && c < 0xF8) {
    more = 3;
    cp = c & 0x07;
  } else if (c >= 0xE0) {
    more = c < 0xF0 ? 2 : 0;
    cp = c & 0x0F;
  } else if (c >= 0xC0) {
    more = 1;
    cp = c & 0x1F;
  }
  // Covers ASCII, stray continuation bytes, lead bytes from 0xF8 up and a sequence cut off by the
  // end of the text. len is at least 1, so the callers' loops advance.
  if (c < 0x80 || more == 0 || pos + more >= text.size()) {
    len = 1;
    return c;
  }
  for (int i = 1; i <= more; ++i) {
    const unsigned char d = static_cast<unsigned char>(text[pos + i]);
    if ((d & 0xC0) != 0x80) {
      len = 1;
      return c;
    }
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    cp = (cp << 6) | (d & 0x3F);
  }
  len = static_cast<std::size_t>(more) + 1;
  return cp;
}

int char_width(unsigned cp) {
  if (cp >= 0x0300 && cp <= 0x036F) return 0;  // combining accents
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
                    (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                    (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

}  // namespace

int display_width(const std::string& text) {
  int w = 0;
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len)
    w += char_width(decode(text, pos, len));
  return w;
}

std::string cut_to_width(const std::string& text, int width) {
  if (display_width(text) <= width) return text;
  const int room = width - 3;
  // Only dots fit here: width 2 gives "..", zero or less an empty string.
  if (room <= 0) return std::string(static_cast<std::size_t>(width > 0 ? width : 0), '.');
  int w = 0;
  std::size_t pos = 0;
  for (std::size_t len = 0; pos < text.size(); pos += len) {
    const int cw = char_width(decode(text, pos, len));
    // Four wide characters at width 6 leave room 3, so one stays and the result takes 5 columns.
    if (w + cw > room) break;
    w += cw;
  }
  return text.substr(0, pos) + "...";
}

}  // namespace norv
