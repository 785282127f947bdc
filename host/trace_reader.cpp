#include "host/trace_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace trace {

namespace {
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
    const std::size_t body = 11 + len;
    const uint32_t want = static_cast<uint32_t>(get_le(data + pos + body, 4));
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
      if (r.kind == Kind::Settings && !t.has_settings && decode_settings(r.data, t.settings))
        t.has_settings = true;
      t.records.push_back(std::move(r));
    }
    pos += kRecordOverhead + len;
  }
  if (t.truncated) t.truncated_at = pos;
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

}  // namespace trace
