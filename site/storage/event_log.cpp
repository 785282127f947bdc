/*
 * Makes one-line JSON texts for the host's events and appends them, stamped with the time, to a
 * log file. The functions in events build text and keep no state; EventLog owns the descriptor,
 * the path, the known size and the place of a part line left by a failed write. write() follows
 * the path if it is due, rotates if the line would not fit, deals with a part line and then
 * appends. An empty path_ means no log is open. EventLog takes no lock of its own, so calls must
 * not overlap.
 */
#include "site/storage/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json_out.h"

namespace site {

namespace events {

// The lines of a round are made by the forms that write into a buffer of
// the caller's, so they cost no allocation once it is warm; the forms that
// return a text make theirs the same way.

std::string publish(int data_id, const unsigned char* data, std::size_t n) {
  std::string out;
  publish(out, data_id, data, n);
  return out;
}

void publish(std::string& out, int data_id, const unsigned char* data, std::size_t n) {
  // assign() drops the old text but keeps the buffer's storage, which is what makes a reused
  // buffer cheap. The hex text further down needs no JSON escaping, so it goes straight between
  // quotes.
  out.assign("{\"event\":\"publish\",\"data_id\":");
  out += std::to_string(data_id);
  out += ",\"size\":";
  out += std::to_string(n);
  out += ",\"record\":\"";
  norv::append_hex(out, data, n);
  out += "\"}";
}

std::string alarm(int level, const std::string& key, const std::string& signal_id,
                  const std::string& value, const std::string& name, bool active,
                  unsigned int number) {
  std::string out;
  alarm(out, level, key, signal_id, value, name, active, number);
  return out;
}

void alarm(std::string& out, int level, const std::string& key, const std::string& signal_id,
           const std::string& value, const std::string& name, bool active, unsigned int number) {
  out.assign("{\"event\":\"alarm\",\"level\":");
  out += std::to_string(level);
  out += ",\"key\":";
  // Texts that come from outside go through the JSON writer, which adds the quotes and escapes
  // what would break the line.
  norv::append_json_string(out, key);
  out += ",\"signal_id\":";
  norv::append_json_string(out, signal_id);
  out += ",\"value\":";
  norv::append_json_string(out, value);
  out += ",\"name\":";
  norv::append_json_string(out, name);
  out += active ? ",\"active\":true" : ",\"active\":false";
  out += ",\"number\":";
  out += std::to_string(number);
  out += '}';
}

std::string query_value(const std::string& key, float value) {
  return "{\"event\":\"query\",\"key\":" + norv::json_string(key) + ",\"value\":" + norv::json_number(value) +
         "}";
}

std::string query_error(const std::string& key, const std::string& error) {
  return "{\"event\":\"query\",\"key\":" + norv::json_string(key) + ",\"error\":" + norv::json_string(error) +
         "}";
}

// The input may hold any bytes, so it is written as hex. The output counts as a number only when
// its length is 4; with any other length it is written as null, so a reader cannot take a leftover
// value for a result.
std::string control(int code, const std::string& input, int result, int output_len,
                    long long output) {
  return "{\"event\":\"control\",\"code\":" + std::to_string(code) + ",\"input\":\"" +
         norv::hex_string(reinterpret_cast<const unsigned char*>(input.data()), input.size()) +
         "\",\"result\":" + std::to_string(result) +
         ",\"output\":" + (output_len == 4 ? std::to_string(output) : std::string("null")) + "}";
}

std::string command(unsigned int cid1, unsigned int cid2, const unsigned char* data,
                    std::size_t n) {
  std::string out;
  command(out, cid1, cid2, data, n);
  return out;
}

void command(std::string& out, unsigned int cid1, unsigned int cid2, const unsigned char* data,
             std::size_t n) {
  out.assign("{\"event\":\"command\",\"cid1\":");
  out += std::to_string(cid1);
  out += ",\"cid2\":";
  out += std::to_string(cid2);
  out += ",\"data\":\"";
  norv::append_hex(out, data, n);
  out += "\"}";
}

std::string answer(unsigned int cid1, unsigned int rtn, const unsigned char* data, std::size_t n) {
  std::string out;
  answer(out, cid1, rtn, data, n);
  return out;
}

void answer(std::string& out, unsigned int cid1, unsigned int rtn, const unsigned char* data,
            std::size_t n) {
  out.assign("{\"event\":\"answer\",\"cid1\":");
  out += std::to_string(cid1);
  out += ",\"rtn\":";
  out += std::to_string(rtn);
  out += ",\"data\":\"";
  norv::append_hex(out, data, n);
  out += "\"}";
}

std::string error(TransportErrorKind kind, const std::string& detail) {
  return error(std::string(transport_error_name(kind)), detail);
}

std::string error(const std::string& kind, const std::string& detail) {
  return "{\"event\":\"error\",\"kind\":" + norv::json_string(kind) + ",\"detail\":" +
         norv::json_string(detail) + "}";
}

// The reason member is left out when empty, so a reader must not count on it being there.
std::string cache(const std::string& file, long long size, bool loaded,
                  const std::string& reason) {
  return "{\"event\":\"cache\",\"file\":" + norv::json_string(file) + ",\"size\":" +
         std::to_string(size) + ",\"loaded\":" + (loaded ? "true" : "false") +
         (reason.empty() ? std::string() : ",\"reason\":" + norv::json_string(reason)) + "}";
}

std::string reset() { return "{\"event\":\"reset\"}"; }

void reset(std::string& out) { out.assign("{\"event\":\"reset\"}"); }

std::string ao_report(const std::string& name, float value) {
  return "{\"event\":\"ao_report\",\"name\":" + norv::json_string(name) + ",\"value\":" +
         norv::json_number(value) + "}";
}

std::string threshold(const std::string& name, const std::string& text, float value, int flag) {
  return "{\"event\":\"threshold\",\"name\":" + norv::json_string(name) + ",\"text\":" +
         norv::json_string(text) + ",\"value\":" + norv::json_number(value) +
         ",\"flag\":" + std::to_string(flag) + "}";
}

std::string batch(const std::vector<rule_value>& rules) {
  std::string out;
  batch(out, rules);
  return out;
}

void batch(std::string& out, const std::vector<rule_value>& rules) {
  out.assign("{\"event\":\"batch\",\"rules\":[");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const rule_value& r = rules[i];
    // The comma goes before every rule but the first, so an empty list gives "rules":[] and two
    // rules are parted by a single comma.
    out += i ? ",{\"key\":" : "{\"key\":";
    norv::append_json_string(out, r.key);
    out += ",\"signal_id\":";
    norv::append_json_string(out, r.signal_id);
    out += ",\"value\":";
    out += norv::json_number(r.value);
    out += ",\"level\":";
    out += std::to_string(r.level);
    out += '}';
  }
  out += "]}";
}

std::string history(unsigned int device_id, std::size_t size, long long row, bool dropped) {
  std::string out;
  history(out, device_id, size, row, dropped);
  return out;
}

void history(std::string& out, unsigned int device_id, std::size_t size, long long row,
             bool dropped) {
  out.assign("{\"event\":\"history\",\"data_id\":");
  out += std::to_string(device_id);
  out += ",\"size\":";
  out += std::to_string(size);
  out += ",\"row\":";
  // A row number of zero or below means there is no row to point at and is written as null.
  if (row > 0)
    out += std::to_string(row);
  else
    out += "null";
  // Present only when true; a missing member means nothing was dropped.
  if (dropped) out += ",\"dropped\":true";
  out += '}';
}

std::string link(const std::string& link_object) {
  if (link_object.size() < 2 || link_object[0] != '{') return "{\"event\":\"link\"}";
  return "{\"event\":\"link\"," + link_object.substr(1);
}

std::string line(const std::string& label, bool open, long long count, const std::string& detail) {
  std::string out = "{\"event\":\"line\",\"line\":" + norv::json_string(label) + ",\"state\":\"" +
                    (open ? "open" : "lost") + "\",\"count\":" + std::to_string(count);
  if (!detail.empty()) out += ",\"detail\":" + norv::json_string(detail);
  return out + "}";
}

std::string stamped(const std::string& line, norv::WallClock::time_point t) {
  std::string out;
  stamped(line, t, out);
  return out;
}

// The time goes in twice, as quoted local time for people and as a bare number for programs. The
// members are written without a comma at either end, so joining them to the rest of the object is
// left to with_members().
void stamped(const std::string& line, norv::WallClock::time_point t, std::string& out) {
  with_members(line, out, [&](std::string& o) {
    o += "\"time\":\"";
    norv::append_iso_local_time(o, t);
    o += "\",\"unix_time\":";
    o += norv::unix_time_text(t);
  });
}

}  // namespace events

EventLog::~EventLog() { close(); }

bool EventLog::open(const std::string& path, std::string& err) {
  // Comes before path_ is set, because close() empties path_.
  close();
  path_ = path;
  failed_ = false;
  error_.clear();
  if (!open_path(err)) {
    // A first open that fails leaves the log off: with no path, write() and reopen() return false
    // at once and nothing is tried again. A failure in reopen() keeps the path instead, so that
    // one is retried.
    path_.clear();
    return false;
  }
  return true;
}

// Opens path_ for appending and takes over the file's identity and size. open() and reopen() both
// go through here; on failure fd_ is negative, and what that means for path_ and failed_ is up to
// them.
bool EventLog::open_path(std::string& err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    err = "cannot open events file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // After a failed write the same file is often opened again, and then torn_ must live on so that
  // the next write() can still cut the part line. In another file that offset would point into
  // unrelated text.
  const norv::FileId id = norv::file_id_of_fd(fd_);
  // A part line left in another file (rotated away) is not this one's.
  if (!(id.known && id_.known && id.dev == id_.dev && id.ino == id_.ino)) torn_ = -1;
  id_ = id;
  struct stat st{};
  // Text already in the file counts towards the limit, so a restart does not give it a fresh
  // allowance.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  return true;
}

void EventLog::set_limit(long long max_bytes, int generations) {
  max_bytes_ = max_bytes;
  generations_ = generations;
}

// Leaves path_ as it is when opening fails; failed_ then makes follow_path() try again the next
// time it is called.
bool EventLog::reopen() {
  if (path_.empty()) return false;
  std::string err;
  if (!open_path(err)) {
    failed_ = true;
    error_ = err;
    return false;
  }
  failed_ = false;
  return true;
}

void EventLog::follow_path() {
  // Moved away, deleted or replaced: start a file at the path. A failed
  // file is tried again here too, so a full disk that frees up recovers.
  if (failed_ || fd_ < 0 || !norv::path_names(path_, id_)) reopen();
}

// Cuts the file back to start. When that fails, the offset is kept in torn_ so that the next
// write() can try once more.
bool EventLog::take_back(long long start) {
  if (::ftruncate(fd_, static_cast<off_t>(start)) == 0) {
    size_ = start;
    torn_ = -1;
    return true;
  }
  torn_ = start;
  return false;
}

bool EventLog::write(const std::string& text) {
  if (path_.empty()) return false;
  events::stamped(text, norv::WallClock::now(), line_);
  line_ += '\n';
  // Done before the size test, since a reopen changes fd_, failed_ and size_, which that test
  // reads.
  if (check_.due()) follow_path();
  const long long need = static_cast<long long>(line_.size());
  // With a limit of 1000 and 950 bytes in the file, a line of 50 still fits and one of 51 rotates
  // first. An empty file is never rotated, so a single line longer than the limit is written
  // rather than moving empty files around. A limit of zero or below turns rotation off.
  if (fd_ >= 0 && !failed_ && max_bytes_ > 0 && size_ > 0 && size_ + need > max_bytes_) {
    ::close(fd_);
    // open_path() closes any descriptor that is not negative, so without this the same number
    // would be closed twice, perhaps after something else had been given it.
    fd_ = -1;
    // The part line, if there was one, stays behind in the closed file.
    torn_ = -1;
    std::string err;
    // A successful reopen() does not clear error_, so the reason for a failed rotation can still
    // be read afterwards.
    if (!norv::rotate_generations(path_, generations_, err)) error_ = err;
    // Whether or not the rename worked, the path is opened again: at worst
    // the file grows past its limit.
    reopen();
  }
  if (fd_ < 0 || failed_) return false;
  // A part line from an earlier failure that is still there: cut it now,
  // or at least end it, so this line stands on its own.
  const char* data = line_.data();
  std::size_t left = line_.size();
  std::string with_end;
  if (torn_ >= 0 && !take_back(torn_)) {
    // The cut failed, so a newline ends the part line: the broken piece becomes a line of its own
    // and the new event starts cleanly on the next. The extra byte is part of left and so is
    // counted in size_.
    with_end = "\n" + line_;
    data = with_end.data();
    left = with_end.size();
  }
  std::size_t done = 0;
  int e = 0;
  while (done < left) {
    const ssize_t n = ::write(fd_, data + done, left - done);
    // A short write is not yet an error: the loop offers the rest, and the next call then either
    // goes on or reports why it cannot.
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A result of zero sets no errno, so it is reported as a full disk.
      e = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (done == left) {
    size_ += static_cast<long long>(left);
    torn_ = -1;
    return true;
  }
  // Later writes return false without touching the file until follow_path() reopens it, so a
  // lasting fault costs one failed attempt per check rather than one per event.
  failed_ = true;
  error_ = "cannot write events file " + path_ + ": " + std::strerror(e);
  if (done > 0) {
    // The disk took part of the line: cut it off again. O_APPEND put it at
    // the end, so it starts `done` bytes before where the file ends now.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    // If the file had 500 bytes and 30 of an 80-byte line went in, the position is now 530 and the
    // file is cut back to 500.
    if (end >= 0) take_back(static_cast<long long>(end) - static_cast<long long>(done));
  }
  return false;
}

// Clearing the path is what turns the log off: write() and reopen() do nothing until open() is
// given a path again. Calling it twice does no harm, as the descriptor is negative after the first
// time.
void EventLog::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  torn_ = -1;
  path_.clear();
}

}  // namespace site
