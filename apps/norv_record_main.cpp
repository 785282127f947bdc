// norv-record: prints a record image as named fields (see --help).
#include <cstdio>
#include <string>

#include "site/console/record_tool.h"

// Parses the options, lets run_record_tool build the whole text in memory and writes it in one go;
// bad options exit with 2, and the tool's own failure code is passed on.
int main(int argc, char** argv) {
  site::RecordToolOptions opts;
  std::string err;
  if (!site::parse_record_options(argc, argv, opts, err)) {
    std::fprintf(stderr, "norv-record: %s\n", err.c_str());
    return 2;
  }
  std::string out;
  const int rc = site::run_record_tool(opts, out, err);
  if (rc != 0) {
    std::fprintf(stderr, "norv-record: %s\n", err.c_str());
    return rc;
  }
  // The flush brings out write errors that buffering would hide.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "norv-record: cannot write the output\n");
    return 1;
  }
  return 0;
}
