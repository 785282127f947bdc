#pragma once
// One HTTP/1.1 request read as its bytes arrive, before any of it reaches
// cpp-httplib: the request line, the header fields and the body are held to
// HttpLimits, the body's framing (Content-Length or chunked) is checked so
// that the request's end is known exactly, and the head handed on leaves
// out the fields the server does not act on (Range and If-Range: every
// answer is whole; Expect: the intake answers "100 Continue" itself).
//
// The scan is incremental: each call looks only at the bytes added since
// the last one, so a request that trickles in costs no more than one that
// arrives at once.
#include <cstddef>
#include <string>

#include "north/http/limits.h"

namespace north::http {

class RequestScan {
 public:
  enum class Verdict { More, Ready, Refused };

  explicit RequestScan(const HttpLimits& limits) : lim_(limits) {}

  // buf: every byte received for this request so far (and possibly the
  // start of the next one); between calls bytes are only appended.
  Verdict scan(const std::string& buf);

  // Refused: the status to answer (400, 408, 413, 414, 417, 431, 501) and
  // a one-line reason.
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

  // Ready: the bytes of buf this request takes, head and body.
  std::size_t length() const { return pos_; }
  // Ready: the request as handed on: the kept head, then the body as it
  // came (still chunked when it came chunked).
  std::string request(const std::string& buf) const;

  // Whether the head has been read whole; whether the client waits for
  // "100 Continue" before it sends its body (once the head is read and
  // no byte of the body has come).
  bool head_done() const { return state_ > State::Head; }
  bool wants_continue() const;

  // Refuses the request with this status and reason (the intake's time
  // limit); the scan stays refused.
  void refuse(int status, std::string reason);
  // For the connection's next request.
  void reset();

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, LastChunkEnd, Done, Refused };

  Verdict fail(int status, std::string reason);
  // The line being read runs to end (its LF not included); the head's
  // bytes have come up to present.
  Verdict head_bounds(std::size_t end, std::size_t present);
  Verdict head_line(const std::string& buf, std::size_t start, std::size_t end);
  Verdict field(const std::string& line);
  Verdict end_of_head();
  Verdict chunk_size_line(const std::string& buf, std::size_t start, std::size_t end);

  HttpLimits lim_;
  State state_ = State::Head;
  std::size_t pos_ = 0;         // bytes of buf scanned
  std::size_t line_start_ = 0;  // where the line being read starts
  bool request_line_seen_ = false;
  std::size_t fields_ = 0;
  std::string head_;  // the request line and the kept fields, each with CRLF
  std::size_t head_length_ = 0;  // the head as received, empty line included

  bool has_length_ = false;
  unsigned long long content_length_ = 0;
  bool chunked_ = false;
  bool expect_continue_ = false;
  unsigned long long chunk_left_ = 0;
  unsigned long long body_data_ = 0;  // chunk data so far

  int status_ = 0;
  std::string reason_;
};

}  // namespace north::http
