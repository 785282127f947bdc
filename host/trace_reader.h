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

// Reads a trace file record by record through a buffer of its own, so a
// trace of any size takes the same memory. The records are those
// parse_trace would give, and a torn or damaged tail ends them the same way.
class SMD_API TraceReader {
 public:
  TraceReader() = default;
  ~TraceReader();
  TraceReader(const TraceReader&) = delete;
  TraceReader& operator=(const TraceReader&) = delete;

  // Opens the file and reads its header: false, with err naming the file,
  // as read_trace_file would refuse it.
  bool open(const std::string& path, std::string& err);
  // The next record of a kind this build knows, and the offset where it
  // starts in the file; false at the end of the readable part (see
  // truncated(), and error() for a read that failed).
  bool next(Record& r, std::size_t* at = nullptr);
  // Reads again from offset at (one next() gave), as next() would.
  bool seek(std::size_t at);

  uint16_t version() const { return version_; }
  uint64_t start_unix_us() const { return start_unix_us_; }
  bool truncated() const { return truncated_; }
  std::size_t truncated_at() const { return truncated_at_; }
  const std::string& truncation() const { return truncation_; }
  const std::string& error() const { return error_; }

 private:
  // At least n bytes from pos_ in the buffer, unless the file ends first.
  bool fill(std::size_t n);

  int fd_ = -1;
  std::string path_;
  std::vector<unsigned char> buf_;
  std::size_t begin_ = 0, end_ = 0;  // the unread bytes in buf_
  std::size_t offset_ = 0;           // the file offset of buf_[begin_]
  bool eof_ = false;
  bool done_ = false;
  uint16_t version_ = 0;
  uint64_t start_unix_us_ = 0;
  bool truncated_ = false;
  std::size_t truncated_at_ = 0;
  std::string truncation_;
  std::string error_;
};

}  // namespace trace
