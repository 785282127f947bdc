/*
 * Finds where one HTTP/1.1 request ends inside a growing buffer and builds the cut-down head that
 * is handed on. scan() runs a state machine: head lines go through head_line() and field() until
 * the empty line, where end_of_head() picks the body's framing, and the body states then move pos_
 * to the request's last byte. pos_ and line_start_ are offsets into the caller's buffer, so bytes
 * already scanned must stay in place until the request is taken. A refusal is a state of its own,
 * which later scans return again until reset().
 */
#include "north/http/request_scan.h"

#include <algorithm>
#include <cstring>

namespace north::http {

namespace {

// A chunk's size line: the hex size and any extensions.
constexpr std::size_t kMaxChunkLine = 1024;

std::string lower(const std::string& s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// strchr also finds the string's closing NUL, so a NUL byte has to be ruled out first or it would
// pass as a name character.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string bytes(std::size_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

RequestScan::Verdict RequestScan::fail(int status, std::string reason) {
  refuse(status, std::move(reason));
  return Verdict::Refused;
}

void RequestScan::refuse(int status, std::string reason) {
  state_ = State::Refused;
  status_ = status;
  reason_ = std::move(reason);
}

// The offsets return to zero, so the answered request's length() bytes must be gone from the front
// of the buffer before the next scan().
void RequestScan::reset() { *this = RequestScan(lim_); }

// A request without a body goes from end_of_head() straight to Done, so it asks for no interim
// answer. Refused also counts as head_done(), hence its own test.
bool RequestScan::wants_continue() const {
  return expect_continue_ && head_done() && state_ != State::Done && state_ != State::Refused;
}

std::string RequestScan::request(const std::string& buf) const {
  return head_ + buf.substr(head_length_, pos_ - head_length_);
}

RequestScan::Verdict RequestScan::scan(const std::string& buf) {
  for (;;) {
    switch (state_) {
      case State::Done:
        return Verdict::Ready;
      case State::Refused:
        return Verdict::Refused;

      case State::Head: {
        const std::size_t nl = buf.find('\n', pos_);
        if (nl == std::string::npos) {
          // The next search starts at the new bytes, while line_start_ stays behind to measure the
          // whole line.
          pos_ = buf.size();
          // A line already too long is refused before its end comes.
          if (head_bounds(buf.size(), buf.size()) == Verdict::Refused) return Verdict::Refused;
          return Verdict::More;
        }
        pos_ = nl + 1;
        if (head_bounds(nl, nl + 1) == Verdict::Refused) return Verdict::Refused;
        // More from head_line() means carry on: the loop then takes the next line, or the state
        // that end_of_head() chose, from bytes already in buf.
        const Verdict v = head_line(buf, line_start_, nl);
        line_start_ = pos_;
        if (v == Verdict::Refused) return v;
        break;
      }

      case State::Body: {
        // end_of_head() has held content_length_ to max_body, so the cast loses nothing. Bytes
        // beyond end belong to the next request and stay uncounted.
        const std::size_t end = head_length_ + static_cast<std::size_t>(content_length_);
        if (buf.size() < end) {
          pos_ = buf.size();
          return Verdict::More;
        }
        pos_ = end;
        state_ = State::Done;
        break;
      }

      case State::ChunkSize: {
        const std::size_t nl = buf.find('\n', pos_);
        if (nl == std::string::npos) {
          pos_ = buf.size();
          if (pos_ - line_start_ > kMaxChunkLine)
            return fail(400, "a chunk size line is longer than " + bytes(kMaxChunkLine));
          return Verdict::More;
        }
        pos_ = nl + 1;
        const Verdict v = chunk_size_line(buf, line_start_, nl);
        line_start_ = pos_;
        if (v == Verdict::Refused) return v;
        break;
      }

      case State::ChunkData: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<unsigned long long>(chunk_left_, buf.size() - pos_));
        pos_ += take;
        chunk_left_ -= take;
        if (chunk_left_ > 0) return Verdict::More;
        state_ = State::ChunkEnd;
        break;
      }

      case State::ChunkEnd:
      case State::LastChunkEnd: {
        // A wrong first byte is refused as soon as it comes, but pos_ stays put until both CR and
        // LF are there, so a pair split between two reads is looked at again from its CR.
        if (buf.size() > pos_ && buf[pos_] != '\r')
          return state_ == State::ChunkEnd
                     ? fail(400, "a chunk's data is not followed by CR LF")
                     : fail(400, "fields after the last chunk (trailers) are not taken");
        if (buf.size() < pos_ + 2) return Verdict::More;
        if (buf[pos_ + 1] != '\n') return fail(400, "a chunk's data is not followed by CR LF");
        pos_ += 2;
        line_start_ = pos_;
        state_ = state_ == State::ChunkEnd ? State::ChunkSize : State::Done;
        break;
      }
    }
    // The framing of a chunked body is bounded too: many small chunks with
    // long extensions must not make a small body take megabytes.
    if (chunked_ && head_done() && pos_ - head_length_ > 2 * lim_.max_body + kMaxChunkLine)
      return fail(413, "the request body's chunks take more than " +
                           bytes(2 * lim_.max_body + kMaxChunkLine));
  }
}

RequestScan::Verdict RequestScan::head_bounds(std::size_t end, std::size_t present) {
  // Whichever bound a client sending a byte at a time would break first:
  // the line's (at its limit's second byte past) or the head's, so that
  // the verdict does not depend on how the bytes were cut.
  const std::size_t limit = request_line_seen_ ? lim_.max_header_line : lim_.max_request_line;
  // The 1 leaves room for the CR: with a limit of 8192 and a line starting at 0, line_at is 8193,
  // so 8192 bytes and CR (end 8193) pass and one byte more is refused. When both bounds are
  // passed, the line's wins only if line_at is within max_head; a header line starting at 30000
  // gives 38193, past 32768, so the head's is reported.
  const std::size_t line_at = line_start_ + limit + 1;
  const bool line_over = line_at < end;
  const bool head_over = lim_.max_head < present;
  if (line_over && (!head_over || line_at <= lim_.max_head))
    return request_line_seen_ ? fail(431, "a header field is longer than " + bytes(limit))
                              : fail(414, "the request line is longer than " + bytes(limit));
  if (head_over) return fail(431, "the request head is larger than " + bytes(lim_.max_head));
  return Verdict::More;
}

RequestScan::Verdict RequestScan::head_line(const std::string& buf, std::size_t start,
                                            std::size_t nl) {
  // nl == start must be tested first: buf[nl - 1] would otherwise be the previous line's byte, or
  // lie before the buffer.
  if (nl == start || buf[nl - 1] != '\r')
    return fail(400, "a line of the request head does not end with CR LF");
  const std::size_t n = nl - 1 - start;  // without CR LF
  if (!request_line_seen_) {
    // The skipped lines still count towards max_head and head_length_, as both are measured from
    // the buffer's start.
    if (n == 0) return Verdict::More;  // empty lines before the request line are ignored
    request_line_seen_ = true;
    head_.assign(buf, start, n + 2);
    return Verdict::More;
  }
  if (n == 0) {
    head_length_ = nl + 1;
    head_ += "\r\n";
    return end_of_head();
  }
  // Counted before field() looks at the name, so fields that are left out use up the limit too;
  // with 100, the 101st is refused.
  if (++fields_ > lim_.max_headers)
    return fail(431, "more than " + std::to_string(lim_.max_headers) + " header fields");
  return field(buf.substr(start, n));
}

RequestScan::Verdict RequestScan::field(const std::string& line) {
  if (line[0] == ' ' || line[0] == '\t')
    return fail(400, "a header field is folded onto a second line");
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0)
    return fail(400, "a header field without a name and a colon");
  // A blank before the colon is no token character, so "Name : x" is refused here.
  for (std::size_t i = 0; i < colon; ++i)
    if (!token_char(line[i])) return fail(400, "a header field's name is not a token");
  const std::string name = lower(line.substr(0, colon));
  const std::string value = trimmed(line.substr(colon + 1));
  bool keep = true;
  if (name == "content-length") {
    unsigned long long v = 0;
    // Eighteen digits fit in unsigned long long, so the sum below cannot wrap.
    if (value.empty() || value.size() > 18) return fail(400, "Content-Length is not a number of bytes");
    for (char c : value) {
      if (c < '0' || c > '9') return fail(400, "Content-Length is not a number of bytes");
      v = v * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (has_length_ && v != content_length_) return fail(400, "two different Content-Length fields");
    has_length_ = true;
    content_length_ = v;
  } else if (name == "transfer-encoding") {
    if (chunked_ || lower(value) != "chunked")
      return fail(501, "the transfer coding \"" + value + "\" is not taken (only chunked, once)");
    chunked_ = true;
  } else if (name == "expect") {
    if (lower(value) != "100-continue")
      return fail(417, "the expectation \"" + value + "\" is not met (only 100-continue)");
    expect_continue_ = true;
    keep = false;
  } else if (name == "range" || name == "if-range") {
    keep = false;
  }
  if (keep) head_.append(line).append("\r\n");
  return Verdict::More;
}

RequestScan::Verdict RequestScan::end_of_head() {
  // Two framings could put the request's end in two places, so neither is chosen.
  if (chunked_ && has_length_)
    return fail(400, "both Content-Length and Transfer-Encoding: chunked");
  if (has_length_ && content_length_ > lim_.max_body)
    return fail(413, "the request body is larger than " + bytes(lim_.max_body));
  if (chunked_)
    state_ = State::ChunkSize;
  else if (has_length_ && content_length_ > 0)
    state_ = State::Body;
  else
    state_ = State::Done;
  return Verdict::More;
}

RequestScan::Verdict RequestScan::chunk_size_line(const std::string& buf, std::size_t start,
                                                  std::size_t nl) {
  if (nl - start > kMaxChunkLine)
    return fail(400, "a chunk size line is longer than " + bytes(kMaxChunkLine));
  if (nl == start || buf[nl - 1] != '\r') return fail(400, "a chunk size line does not end with CR LF");
  const std::size_t end = nl - 1;
  std::size_t i = start;
  unsigned long long size = 0;
  // The bound is tested after each digit, so a long row of them is refused as soon as it passes
  // max_body. With max_body 65536 and no data so far, 10000 gives 65536 and passes, while 10001
  // gives 65537 and is refused.
  for (int d; i < end && (d = hex_digit(buf[i])) >= 0; ++i) {
    size = size * 16 + static_cast<unsigned long long>(d);
    if (body_data_ + size > lim_.max_body)
      return fail(413, "the request body is larger than " + bytes(lim_.max_body));
  }
  if (i == start) return fail(400, "a chunk size is not a hexadecimal number");
  while (i < end && (buf[i] == ' ' || buf[i] == '\t')) ++i;
  if (i < end && buf[i] != ';') return fail(400, "a chunk size is not a hexadecimal number");
  // Counts the announced size before its data has come, so the next size line is tested against
  // the full total.
  body_data_ += size;
  if (size == 0) {
    state_ = State::LastChunkEnd;
  } else {
    chunk_left_ = size;
    state_ = State::ChunkData;
  }
  return Verdict::More;
}

}  // namespace north::http
