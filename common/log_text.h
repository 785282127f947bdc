#pragma once
// Text for a line of standard error, which the journal (or a log file) keeps
// one entry per line: no terminal control codes, no line break inside.
#include <string>

namespace norv {

// The text with every control byte (0x00-0x1f and 0x7f: escape sequences,
// carriage returns, line ends, bells) and every byte that is not part of
// well-formed UTF-8 written as \xNN (upper-case hex); all else, valid
// multi-byte UTF-8 included, kept as it is, so the line is valid UTF-8.
std::string log_line_text(const std::string& text);

// A message of smd-host on standard error: "smd-host: " and the text as
// log_line_text makes it.
void say(const std::string& msg);

}  // namespace norv
