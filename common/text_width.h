#pragma once
// Columns that UTF-8 text takes on a terminal: East Asian wide characters
// (the device's Chinese alarm texts) take two, others one. A line cut to a
// terminal's width never splits a character.
#include <string>

namespace norv {

int display_width(const std::string& text);
// The text when it fits in width columns; else its start, cut so that with
// "..." after it it takes at most width columns.
std::string cut_to_width(const std::string& text, int width);

}  // namespace norv
