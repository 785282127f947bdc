#pragma once
// The events file: one JSON object per line for every host event. The
// format functions are separate from the file so that each line's shape can
// be checked on its own.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "host/smd_types.h"
#include "host/transport_error.h"
#include "common/output_file.h"
#include "common/clock_text.h"

namespace site {

namespace events {
std::string publish(int data_id, const unsigned char* data, std::size_t n);
// The forms with an out text replace it with the line, keeping its storage.
void publish(std::string& out, int data_id, const unsigned char* data, std::size_t n);
std::string alarm(int level, const std::string& key, const std::string& signal_id,
                  const std::string& value, const std::string& name, bool active,
                  unsigned int number);
void alarm(std::string& out, int level, const std::string& key, const std::string& signal_id,
           const std::string& value, const std::string& name, bool active, unsigned int number);
std::string query_value(const std::string& key, float value);
std::string query_error(const std::string& key, const std::string& error);
// output_len 4: output is the 32-bit integer of the output buffer; any other
// length gives null.
std::string control(int code, const std::string& input, int result, int output_len,
                    long long output);
std::string command(unsigned int cid1, unsigned int cid2, const unsigned char* data,
                    std::size_t n);
void command(std::string& out, unsigned int cid1, unsigned int cid2, const unsigned char* data,
             std::size_t n);
std::string answer(unsigned int cid1, unsigned int rtn, const unsigned char* data, std::size_t n);
void answer(std::string& out, unsigned int cid1, unsigned int rtn, const unsigned char* data,
            std::size_t n);
// {"event":"error","kind":K,"detail":T}: a transport error, K its
// transport_error_name; or one of the host's own ("cache", "trace",
// "history").
std::string error(TransportErrorKind kind, const std::string& detail);
std::string error(const std::string& kind, const std::string& detail);
// reason: why a cache was not handed to the device (omitted when empty).
std::string cache(const std::string& file, long long size, bool loaded,
                  const std::string& reason = "");
std::string reset();
void reset(std::string& out);
std::string ao_report(const std::string& name, float value);
std::string threshold(const std::string& name, const std::string& text, float value, int flag);
std::string batch(const std::vector<rule_value>& rules);
void batch(std::string& out, const std::vector<rule_value>& rules);
// row: the history row committed, or -1 when none was (no --history, or the
// row was dropped: then dropped is true and the event says so).
std::string history(unsigned int device_id, std::size_t size, long long row,
                    bool dropped = false);
void history(std::string& out, unsigned int device_id, std::size_t size, long long row,
             bool dropped = false);
// The communication state changed: the members of a link_json() object
// after "event":"link".
std::string link(const std::string& link_object);
// {"event":"line","line":L,"state":"lost"|"open","count":N[,"detail":T]}:
// the line L was lost (detail: why) or opened again, the Nth time so far.
std::string line(const std::string& label, bool open, long long count, const std::string& detail);
// Whether the Nth of a repeated event is written: the first ten each, then
// every tenth (its count says how many there were).
inline bool worth_writing(long long count) { return count <= 10 || count % 10 == 0; }
// The line with "time" (local, ISO 8601 with milliseconds and UTC offset)
// and "unix_time" (seconds since 1970 with milliseconds) put right after its
// "event" member; EventLog::write stamps every line this way.
// Copies a JSON object line into out with members written by add(out)
// placed right after its "event" member, or first when it has none; a line
// that is no object is copied as it is. out keeps its storage.
template <typename Add>
void with_members(const std::string& line, std::string& out, Add&& add) {
  out.clear();
  // Event names are plain words, so the "event" member ends at the next quote.
  static const char head[] = "{\"event\":\"";
  constexpr std::size_t head_size = sizeof head - 1;
  if (line.compare(0, head_size, head) == 0) {
    const auto end = line.find('"', head_size);
    if (end != std::string::npos) {
      out.append(line, 0, end + 1);
      out += ',';
      add(out);
      out.append(line, end + 1, std::string::npos);
      return;
    }
  }
  if (!line.empty() && line[0] == '{') {
    out += '{';
    add(out);
    if (!(line.size() > 1 && line[1] == '}')) out += ',';
    out.append(line, 1, std::string::npos);
    return;
  }
  out = line;
}

std::string stamped(const std::string& line, norv::WallClock::time_point t);
void stamped(const std::string& line, norv::WallClock::time_point t, std::string& out);
}  // namespace events

// Appends lines to a file, each in one write of its own, so a reader (or a
// crash) never sees half an event; a line the disk had room for only in
// part is cut off again, so the next one does not run on from it. The file follows rotation by others:
// when the path no longer names the open file (moved or deleted; looked at
// at most once a second) or on reopen(), lines go to a new file at the path.
// With a size limit the log rotates itself: before a line would take the
// file past the limit, FILE becomes FILE.1 (FILE.1 becomes FILE.2, ...).
class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  bool open(const std::string& path, std::string& err);
  bool is_open() const { return fd_ >= 0 || !path_.empty(); }
  // max_bytes 0: no limit. generations: the older files kept (FILE.1 ...).
  void set_limit(long long max_bytes, int generations = 3);
  // Writes line, stamped with the time, and a line end. False when it could not be written
  // (reported by error()); later lines try again after a reopen.
  bool write(const std::string& line);
  // Closes the file and opens the path anew (after SIGHUP).
  bool reopen();
  void close();
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  bool open_path(std::string& err);
  void follow_path();
  // Takes back the part of a line written before a failure; false when it
  // cannot be taken back (a line written next starts on a line of its own).
  bool take_back(long long start);

  int fd_ = -1;
  std::string path_;
  std::string error_;
  std::string line_;  // the line being written, stamped
  bool failed_ = false;
  norv::FileId id_;
  long long size_ = 0;
  // Where a part line that could not be taken back starts, in the file of
  // id_; -1 when there is none.
  long long torn_ = -1;
  long long max_bytes_ = 0;
  int generations_ = 3;
  norv::Every check_{std::chrono::milliseconds(1000)};
};

}  // namespace site
