#pragma once
// Reads a line trace file (see trace_format.h) into memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/smd_api.h"
#include "host/trace_format.h"

namespace trace {

struct TraceFile {
  uint16_t version = 0;
  uint64_t start_unix_us = 0;
  std::vector<Record> records;
  // The readable part ends before the file does: a record cut short or
  // damaged at this offset, and everything after it, was skipped.
  bool truncated = false;
  std::size_t truncated_at = 0;
  std::string truncation;  // why, for a message
  // The first settings record, if any.
  bool has_settings = false;
  LineSettings settings;
};

// Parses the bytes of a trace. False, with a one-line reason in err, for
// something that is not a trace or a trace of a format version this build
// does not read. A torn or damaged tail is not an error: it is skipped and
// reported in truncated / truncation.
SMD_API bool parse_trace(const unsigned char* data, std::size_t n, TraceFile& out,
                         std::string& err);
// Reads and parses a file; err names the file.
SMD_API bool read_trace_file(const std::string& path, TraceFile& out, std::string& err);

}  // namespace trace
