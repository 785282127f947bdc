/*
 * Decodes line traces in two ways that follow the same rules: parse_trace walks a whole image in
 * memory, and TraceReader pulls records from a file descriptor through a sliding buffer. Both
 * check the magic and version first, then step along by each record's own length, checking bounds
 * and checksum before using its contents. A damaged record ends the walk and is reported as
 * truncation, not as failure. TraceReader needs a successful open() before next(), and seek()
 * moves the point where next() continues.
 */
#include "host/trace_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace trace {

namespace {
// Builds a little-endian number from its highest byte down: the bytes 34 12 give 0x12, then
// 0x1234. Works for up to eight bytes.
uint64_t get_le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

bool parse_trace(const unsigned char* data, std::size_t n, TraceFile& out, std::string& err) {
  TraceFile t;
  if (n < kHeaderSize || std::memcmp(data, kMagic, 4) != 0) {
    err = n < 4 || std::memcmp(data, kMagic, 4) != 0 ? "not a line trace (no trace header)"
                                                     : "not a line trace (header cut short)";
    return false;
  }
  t.version = static_cast<uint16_t>(get_le(data + 4, 2));
  if (t.version != kFormatVersion) {
    err = "trace format version " + std::to_string(t.version) +
          " is not supported (this build reads version " + std::to_string(kFormatVersion) + ")";
    return false;
  }
  t.start_unix_us = get_le(data + 8, 8);
  std::size_t pos = kHeaderSize;
  while (pos < n) {
    const std::size_t left = n - pos;
    if (left < kRecordOverhead) {
      t.truncated = true;
      t.truncation = "last record cut short";
      break;
    }
    const std::size_t len = static_cast<std::size_t>(get_le(data + pos, 2));
    if (left < kRecordOverhead + len) {
      t.truncated = true;
      t.truncation = "last record cut short";
      break;
    }
    // Two length bytes, one kind byte and eight time bytes precede the payload, so a payload of 5
    // gives a body of 16, with the checksum in bytes 16 to 19.
    const std::size_t body = 11 + len;
    const uint32_t want = static_cast<uint32_t>(get_le(data + pos + body, 4));
    // The checksum covers the length too, so after a mismatch the start of the next record is
    // unknown and reading stops here.
    if (crc32(data + pos, body) != want) {
      t.truncated = true;
      t.truncation = "record checksum does not match";
      break;
    }
    Record r;
    r.kind = static_cast<Kind>(data[pos + 2]);
    r.time_us = get_le(data + pos + 3, 8);
    r.data.assign(data + pos + 11, data + pos + 11 + len);
    const bool known = r.kind == Kind::Settings || r.kind == Kind::ToUnit ||
                       r.kind == Kind::FromUnit || r.kind == Kind::Opened ||
                       r.kind == Kind::Closed;
    // Kinds added by a later recorder are passed over; the format version
    // changes only when an old reader would misread the file.
    if (known) {
      // Takes the first settings record that decodes; later ones are just kept in records.
      // Decoding must come before the move, which takes r.data away.
      if (r.kind == Kind::Settings && !t.has_settings && decode_settings(r.data, t.settings))
        t.has_settings = true;
      t.records.push_back(std::move(r));
    }
    pos += kRecordOverhead + len;
  }
  if (t.truncated) t.truncated_at = pos;
  // out is assigned on success alone; a refused trace leaves the caller's object untouched.
  out = std::move(t);
  return true;
}

bool read_trace_file(const std::string& path, TraceFile& out, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "cannot read trace " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  if (in.bad()) {
    err = "cannot read trace " + path;
    return false;
  }
  if (!parse_trace(bytes.data(), bytes.size(), out, err)) {
    err = path + ": " + err;
    return false;
  }
  return true;
}

TraceReader::~TraceReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Unread bytes slide to the front before more are read, so pointers into buf_ do not survive a
// call. Returns false when the file ends or a read fails first; error_ tells which.
bool TraceReader::fill(std::size_t n) {
  while (end_ - begin_ < n && !eof_) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() < n) buf_.resize(std::max<std::size_t>(n, 1u << 16));
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    const ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = "cannot read trace " + path_ + ": " + std::strerror(errno);
      eof_ = true;
      break;
    }
    if (r == 0) eof_ = true;
    end_ += static_cast<std::size_t>(r);
  }
  return end_ - begin_ >= n;
}

bool TraceReader::open(const std::string& path, std::string& err) {
  if (fd_ >= 0) ::close(fd_);
  begin_ = end_ = offset_ = truncated_at_ = 0;
  eof_ = done_ = truncated_ = false;
  truncation_.clear();
  error_.clear();
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    err = "cannot read trace " + path + ": " + std::strerror(errno);
    return false;
  }
  // Room for the largest record, the size it keeps.
  buf_.resize(std::max<std::size_t>(1u << 16, kRecordOverhead + 65535));
  // The result is not tested because a short file is judged below by its size. A failed read is
  // reported first, so it is not mistaken for a short header.
  fill(kHeaderSize);
  if (!error_.empty()) {
    err = error_;
    return false;
  }
  const std::size_t n = end_ - begin_;
  const unsigned char* data = buf_.data() + begin_;
  if (n < kHeaderSize || std::memcmp(data, kMagic, 4) != 0) {
    err = path + ": " + (n < 4 || std::memcmp(data, kMagic, 4) != 0 ? "not a line trace (no trace header)"
                                                                    : "not a line trace (header cut short)");
    return false;
  }
  version_ = static_cast<uint16_t>(get_le(data + 4, 2));
  if (version_ != kFormatVersion) {
    err = path + ": trace format version " + std::to_string(version_) +
          " is not supported (this build reads version " + std::to_string(kFormatVersion) + ")";
    return false;
  }
  start_unix_us_ = get_le(data + 8, 8);
  begin_ += kHeaderSize;
  offset_ = kHeaderSize;
  return true;
}

bool TraceReader::seek(std::size_t at) {
  if (fd_ < 0 || ::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) return false;
  // The buffered bytes belong to the old position; dropping them makes the next fill() read from
  // the new one. Clearing done_ lets reading resume after the end was reached.
  begin_ = end_ = 0;
  offset_ = at;
  eof_ = done_ = false;
  return true;
}

bool TraceReader::next(Record& r, std::size_t* at) {
  while (!done_ && fd_ >= 0) {
    if (!fill(1)) {
      done_ = true;  // the end of the file (or a read that failed: error())
      break;
    }
    const auto cut = [this](const char* why) {
      truncated_ = true;
      truncation_ = why;
      truncated_at_ = offset_;
      done_ = true;
    };
    if (!fill(kRecordOverhead)) {
      // A failed read does not mark the trace as truncated, since the record itself may be whole;
      // error() holds the reason.
      if (error_.empty()) cut("last record cut short");
      break;
    }
    const unsigned char* p = buf_.data() + begin_;
    const std::size_t len = static_cast<std::size_t>(get_le(p, 2));
    if (!fill(kRecordOverhead + len)) {
      if (error_.empty()) cut("last record cut short");
      break;
    }
    // fill() may have moved or reallocated the buffer, so the pointer is taken again.
    p = buf_.data() + begin_;
    const std::size_t body = 11 + len;
    if (crc32(p, body) != static_cast<uint32_t>(get_le(p + body, 4))) {
      cut("record checksum does not match");
      break;
    }
    const auto kind = static_cast<Kind>(p[2]);
    const std::size_t start = offset_;
    // Stepping past the record before the kind test keeps a skipped kind from being met again. p
    // stays valid, since just the indexes change.
    begin_ += kRecordOverhead + len;
    offset_ += kRecordOverhead + len;
    // Kinds added by a later recorder are passed over, as parse_trace does.
    if (kind != Kind::Settings && kind != Kind::ToUnit && kind != Kind::FromUnit &&
        kind != Kind::Opened && kind != Kind::Closed)
      continue;
    r.kind = kind;
    r.time_us = get_le(p + 3, 8);
    r.data.assign(p + 11, p + 11 + len);
    if (at) *at = start;
    return true;
  }
  return false;
}

}  // namespace trace
