// Feeds arbitrary bytes to the HTTP server's intake scan (RequestScan) as a
// client would send them, in pieces whose sizes the first byte of the input
// seeds, under small limits. The verdict must not depend on how the bytes
// were cut; a refusal carries a status the intake answers and a one-line
// reason; a request taken lies within what came and, handed on, is itself
// one whole request. Otherwise the target aborts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "north/http/request_scan.h"

namespace {

using north::http::HttpLimits;
using north::http::RequestScan;

HttpLimits limits() {
  HttpLimits l;
  l.max_request_line = 64;
  l.max_header_line = 64;
  l.max_head = 256;
  l.max_headers = 4;
  l.max_body = 32;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvfuzz::Input in(data, size);
  unsigned seed = in.u8();
  const std::vector<uint8_t> rest = in.rest();
  const std::string all(rest.begin(), rest.end());
  const HttpLimits lim = limits();

  RequestScan whole(lim);
  const RequestScan::Verdict once = whole.scan(all);

  RequestScan cut(lim);
  std::string buf;
  RequestScan::Verdict v = RequestScan::Verdict::More;
  for (std::size_t at = 0; at < all.size() && v == RequestScan::Verdict::More;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = 1 + (seed >> 16) % 24;
    buf.append(all, at, n);
    at += n;
    v = cut.scan(buf);
  }
  if (all.empty()) v = cut.scan(buf);
  if (v != once) std::abort();

  switch (v) {
    case RequestScan::Verdict::More:
      break;
    case RequestScan::Verdict::Refused: {
      const int s = whole.status();
      if (s != cut.status() || whole.reason() != cut.reason()) std::abort();
      if (s != 400 && s != 413 && s != 414 && s != 417 && s != 431 && s != 501) std::abort();
      if (whole.reason().empty() || whole.reason().find('\n') != std::string::npos) std::abort();
      break;
    }
    case RequestScan::Verdict::Ready: {
      if (whole.length() != cut.length() || whole.length() > all.size()) std::abort();
      const std::string handed = whole.request(all);
      if (handed != cut.request(buf) || handed.size() > whole.length()) std::abort();
      RequestScan again(lim);
      if (again.scan(handed) != RequestScan::Verdict::Ready || again.length() != handed.size() ||
          again.request(handed) != handed || again.wants_continue())
        std::abort();
      break;
    }
  }
  return 0;
}
