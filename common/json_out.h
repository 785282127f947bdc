#pragma once
// Small helpers for writing JSON text by hand: the event log, the status
// lines and norv-record all write one object per line and need the same
// escaping and number rules.
#include <cstddef>
#include <string>

namespace norv {

// A JSON string literal, quotes included. UTF-8 text passes through as it
// is; control characters, quote and backslash are escaped; bytes that are
// not valid UTF-8 become U+FFFD so the output is always valid JSON.
std::string json_string(const std::string& text);
// The same appended to out.
void append_json_string(std::string& out, const std::string& text);

// A JSON number for a float, in the shortest form that reads back as the
// same float. NaN and the infinities have no JSON form: they give null.
std::string json_number(float v);
std::string json_number(double v);

// The shortest text that reads back as the same float; "nan", "inf" and
// "-inf" for the values JSON cannot hold. For tables meant for people.
std::string float_text(float v);

// Lower-case hex, two digits a byte, no separators.
std::string hex_string(const unsigned char* data, std::size_t n);
// The same appended to out.
void append_hex(std::string& out, const unsigned char* data, std::size_t n);

// Reads hex digits (upper or lower case; blanks between byte pairs are
// allowed) into bytes. Returns false for an odd number of digits or a
// character that is neither a hex digit nor a blank.
bool parse_hex(const std::string& text, std::string& bytes);

}  // namespace norv
