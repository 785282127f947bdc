/*
 * Collects records in memory and lets one background thread put them in the file. Callers append
 * encoded records to pending_ under mu_, noting in cuts_ where a new file must begin; writer()
 * swaps both out, releases the lock and hands them to write_out(), so appending does not wait for
 * disk writes. open() continues an existing trace or creates one before the thread starts.
 * appended_ and done_ measure progress for flush(), and the first write failure stays in error_
 * and ends further writing.
 */
#include "host/trace_recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/trace_reader.h"

namespace trace {

namespace {

constexpr std::size_t kWakeAt = 32 * 1024;  // pending bytes that wake the writer early

uint64_t unix_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// write() may take just part of the bytes, so the loop resumes after them; an interrupted call is
// retried.
bool write_fd(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int open_new(const std::string& path, uint64_t start_unix_us, std::string& err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = "cannot create trace " + path + ": " + std::strerror(errno);
    return -1;
  }
  unsigned char h[kHeaderSize];
  encode_header(start_unix_us, h);
  if (!write_fd(fd, h, sizeof h)) {
    // The message is built before close(), which may change errno.
    err = "cannot write trace " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<TraceRecorder> TraceRecorder::open(const std::string& path, uint64_t max_bytes,
                                                   std::string& err) {
  struct stat st{};
  const uint64_t now = unix_us();
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    err = "trace " + path + " is not a regular file";
    return nullptr;
  }
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
    // Continue an earlier trace; its clock is carried on from its start.
    // Read record by record: an earlier trace of any size costs no memory.
    TraceReader old;
    std::string why;
    uint64_t last = 0;
    bool readable = old.open(path, why);
    if (readable) {
      Record r;
      while (old.next(r)) last = std::max(last, r.time_us);
      why = old.error();
      readable = why.empty();
    }
    if (!readable) {
      err = "trace " + path + " exists and is not a line trace this build can continue (" + why +
            "); it is left as it is";
      return nullptr;
    }
    // A torn tail is cut where the damaged record starts: a bad record at 900 in a file of 1000
    // bytes leaves 900, and O_APPEND continues from there.
    const std::size_t keep = old.truncated() ? old.truncated_at() : static_cast<std::size_t>(st.st_size);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || (old.truncated() && ::ftruncate(fd, static_cast<off_t>(keep)) != 0)) {
      err = "cannot append to trace " + path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    // New times must follow the old ones even if the system clock was set back. Start 1000, now
    // 5000 and last 4500 give max(4000, 4501) = 4501; a clock before the start gives 0, and then
    // last + 1 is used.
    const uint64_t since = now > old.start_unix_us() ? now - old.start_unix_us() : 0;
    return std::unique_ptr<TraceRecorder>(new TraceRecorder(
        path, max_bytes, fd, keep, old.start_unix_us(), std::max(since, last + 1)));
  }
  const int fd = open_new(path, now, err);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TraceRecorder>(
      new TraceRecorder(path, max_bytes, fd, kHeaderSize, now, 0));
}

TraceRecorder::TraceRecorder(std::string path, uint64_t max_bytes, int fd, uint64_t file_size,
                             uint64_t start_unix_us, uint64_t time_offset_us)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      fd_(fd),
      accounted_(file_size),
      start_unix_us_(start_unix_us),
      time_offset_us_(time_offset_us),
      origin_(std::chrono::steady_clock::now()) {
  pending_.reserve(64 * 1024);
  // Started last, because writer() uses the other members at once.
  thread_ = std::thread([this] { writer(); });
}

TraceRecorder::~TraceRecorder() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  // The writer must have ended before fd_ is closed, as it still writes what is pending.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

uint64_t TraceRecorder::now_us() const {
  return time_offset_us_ + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::steady_clock::now() - origin_)
                                                     .count());
}

void TraceRecorder::append(Kind kind, const unsigned char* payload, std::size_t n, uint64_t t) {
  const uint64_t size = kRecordOverhead + n;
  // accounted_ includes bytes still in memory, so the limit is judged ahead of the writer: at 990
  // of 1000, a record of 20 starts a new file. A file holding just its header takes the record
  // whatever its size; a max_bytes_ of 0 means no limit.
  if (max_bytes_ > 0 && accounted_ > kHeaderSize && accounted_ + size > max_bytes_) {
    // A new file: header, then the settings so it stands on its own.
    cuts_.push_back(pending_.size());
    unsigned char h[kHeaderSize];
    // The original start time is kept, because record times go on counting from it across files.
    encode_header(start_unix_us_, h);
    pending_.insert(pending_.end(), h, h + kHeaderSize);
    accounted_ = kHeaderSize;
    if (have_settings_ && kind != Kind::Settings) {
      const auto s = encode_settings(settings_);
      encode_record(Kind::Settings, t, s.data(), s.size(), pending_);
      accounted_ += kRecordOverhead + s.size();
    }
  }
  const std::size_t before = pending_.size();
  encode_record(kind, t, payload, n, pending_);
  accounted_ += size;
  appended_ += pending_.size() - before;
  if (pending_.size() >= kWakeAt) wake_.notify_one();
}

void TraceRecorder::settings(const LineSettings& s) {
  const auto p = encode_settings(s);
  std::lock_guard<std::mutex> lk(mu_);
  settings_ = s;
  have_settings_ = true;
  append(Kind::Settings, p.data(), p.size(), now_us());
}

void TraceRecorder::line(Kind direction, const unsigned char* data, std::size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  // The parts of one read or write share its time stamp.
  const uint64_t t = now_us();
  // The lock is held over all parts, so no other record gets between them.
  while (n > 0) {
    const std::size_t part = n < kMaxDataPayload ? n : kMaxDataPayload;
    append(direction, data, part, t);
    data += part;
    n -= part;
  }
}

void TraceRecorder::mark(Kind kind) {
  std::lock_guard<std::mutex> lk(mu_);
  append(kind, nullptr, 0, now_us());
}

void TraceRecorder::flush() {
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t target = appended_;
  flush_wanted_ = true;
  wake_.notify_one();
  // Waiting releases mu_ so the writer can run. A failure ends the wait too, and then the bytes
  // may not be in the file.
  written_.wait(lk, [&] { return done_ >= target || !error_.empty(); });
}

std::string TraceRecorder::error() const {
  std::lock_guard<std::mutex> lk(mu_);
  return error_;
}

// Runs on the writer thread without mu_, taking it just to set error_. With 300 bytes and a cut at
// 100, it writes bytes 0 to 99, rotates, then writes 100 to 299.
bool TraceRecorder::write_out(const std::vector<unsigned char>& bytes,
                              const std::vector<std::size_t>& cuts) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    if (fd_ < 0) return false;
    if (end > pos && !write_fd(fd_, bytes.data() + pos, end - pos)) {
      std::lock_guard<std::mutex> lk(mu_);
      if (error_.empty()) error_ = "cannot write trace " + path_ + ": " + std::strerror(errno);
      return false;
    }
    pos = end;
    if (i < cuts.size()) {
      // Rotation: the full file steps aside; the new one starts with the
      // header that was queued at the cut.
      ::close(fd_);
      // Keeps the destructor from closing the descriptor again if the rename or the reopening
      // fails.
      fd_ = -1;
      const std::string old = path_ + ".1";
      std::string why;
      if (::rename(path_.c_str(), old.c_str()) != 0) {
        why = "cannot rotate trace " + path_ + ": " + std::strerror(errno);
      } else {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) why = "cannot create trace " + path_ + ": " + std::strerror(errno);
      }
      if (fd_ < 0) {
        std::lock_guard<std::mutex> lk(mu_);
        if (error_.empty()) error_ = why;
        return false;
      }
    }
  }
  return true;
}

void TraceRecorder::writer() {
  std::vector<unsigned char> bytes;
  std::vector<std::size_t> cuts;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    wake_.wait_for(lk, std::chrono::milliseconds(50),
                   [&] { return stop_ || flush_wanted_ || pending_.size() >= kWakeAt; });
    const bool stopping = stop_;
    flush_wanted_ = false;
    bytes.clear();
    cuts.clear();
    // The cuts are offsets into pending_, so both must be swapped under one hold of the lock. The
    // cleared vectors go back with their capacity for reuse.
    bytes.swap(pending_);
    cuts.swap(cuts_);
    const uint64_t upto = appended_;
    // After a failure, batches are dropped here, so pending_ does not grow without end.
    if (!bytes.empty() && error_.empty()) {
      lk.unlock();
      write_out(bytes, cuts);
      lk.lock();
    }
    done_ = upto;
    written_.notify_all();
    // Records added while the lock was released need another pass; stop_ is still set, so the wait
    // returns at once.
    if (stopping && pending_.empty()) return;
  }
}

}  // namespace trace
