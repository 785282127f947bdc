#pragma once
// Records a line trace (see trace_format.h). Appending a record only copies
// it into memory; a writer thread puts the bytes in the file at least every
// 50 ms, so the polling path never waits for the disk and a killed host
// loses at most the last moments (a record cut short is skipped on reading).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/smd_api.h"
#include "host/trace_format.h"

namespace trace {

class SMD_API TraceRecorder {
 public:
  // Opens path for recording. An existing trace is continued (a torn last
  // record is cut off first); an existing file that is not a trace is
  // refused and left alone. max_bytes > 0: when the file would grow past it,
  // it becomes path + ".1" (replacing an older one) and a new file starts
  // with the current settings. Returns nullptr with a reason in err.
  static std::unique_ptr<TraceRecorder> open(const std::string& path, uint64_t max_bytes,
                                             std::string& err);
  ~TraceRecorder();  // writes what is pending and closes

  // Records the line's settings and keeps them for the start of a rotated file.
  void settings(const LineSettings& s);
  // Records bytes that crossed the line.
  void line(Kind direction, const unsigned char* data, std::size_t n);
  // Records a record without payload (Opened, Closed).
  void mark(Kind kind);
  // Waits until everything recorded so far is in the file.
  void flush();
  // The first write failure, empty while recording works.
  std::string error() const;
  const std::string& path() const { return path_; }

  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

 private:
  TraceRecorder(std::string path, uint64_t max_bytes, int fd, uint64_t file_size,
                uint64_t start_unix_us, uint64_t time_offset_us);
  uint64_t now_us() const;
  void append(Kind kind, const unsigned char* payload, std::size_t n, uint64_t t);  // mu_ held
  void writer();
  bool write_out(const std::vector<unsigned char>& bytes, const std::vector<std::size_t>& cuts);

  const std::string path_;
  const uint64_t max_bytes_;
  int fd_;
  uint64_t accounted_;  // bytes the file will hold once pending bytes are written
  const uint64_t start_unix_us_;
  const uint64_t time_offset_us_;
  const std::chrono::steady_clock::time_point origin_;
  LineSettings settings_{};
  bool have_settings_ = false;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<unsigned char> pending_;
  std::vector<std::size_t> cuts_;  // offsets in pending_ where a new file starts
  uint64_t appended_ = 0;          // bytes appended so far
  uint64_t done_ = 0;              // bytes handed to the file so far
  bool stop_ = false;
  bool flush_wanted_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace trace
