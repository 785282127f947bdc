#pragma once
// norv-record: prints a 1712-byte record image as named fields.
#include <string>

namespace site {

struct RecordToolOptions {
  std::string file;   // an image file ("-": standard input)
  std::string db;     // a history database
  long long row = 0;  // with db: the row id (from 1)
  bool last = false;  // with db: the newest row
  bool list = false;  // with db: list the rows
  bool json = false;
  bool all = false;
  bool help = false;
  bool version = false;
};

bool parse_record_options(int argc, const char* const* argv, RecordToolOptions& opts,
                          std::string& err);

// Runs the tool; out gets what goes to standard output, err a one-line
// reason on failure. Returns the exit status (0 ok, 1 the image or row
// cannot be had, 2 a bad command line).
int run_record_tool(const RecordToolOptions& opts, std::string& out, std::string& err);

std::string record_tool_help_text();

}  // namespace site
