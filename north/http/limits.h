#pragma once
// The bounds the HTTP server holds every client to, whatever it sends or
// fails to send. docs/http-api.md ("Limits") lists them; the tests shrink
// them to see each one act.
#include <chrono>
#include <cstddef>

namespace north::http {

struct HttpLimits {
  // The request line ("GET /path?query HTTP/1.1"): 414 beyond.
  std::size_t max_request_line = 8 * 1024;
  // One header field line, and the whole head (request line, fields and
  // the empty line): 431 beyond.
  std::size_t max_header_line = 8 * 1024;
  std::size_t max_head = 32 * 1024;
  // Header fields in one request: 431 beyond.
  std::size_t max_headers = 100;
  // A request body, with Content-Length or chunked (its data, not counting
  // the chunks' framing): 413 beyond. The framing may add as much again.
  std::size_t max_body = 64 * 1024;

  // From a request's first byte to its last (head and body): 408 after.
  std::chrono::milliseconds request_time{10000};
  // A connection that sends no request this long after it was opened or
  // after its last answer is closed.
  std::chrono::milliseconds idle_time{5000};
  // An answer's write that makes no progress this long fails (the client
  // has stopped reading) and the connection is closed.
  std::chrono::milliseconds write_time{10000};
  // After a refusal the connection's input is read and dropped this long
  // (or up to linger_bytes), so the client sees the answer before the close.
  std::chrono::milliseconds linger_time{2000};
  std::size_t linger_bytes = 1024 * 1024;

  // Connections open at once. When one more arrives, the one that has
  // waited longest without a request in progress in a thread is closed; when
  // every one is being answered, the new one is closed. Lowered at start to
  // leave 256 descriptors of the process's limit to the rest of the host.
  int max_connections = 512;
  // Connections the kernel queues before they are accepted.
  int backlog = 512;
  // Threads for ordinary answers, besides one per live stream allowed.
  int answer_threads = 8;
  // Requests on one connection before it is closed.
  int max_requests_per_connection = 100;
};

}  // namespace north::http
