// Arbitrary bytes from the line into the frame parser, in pieces whose sizes
// come from the input itself; every good frame must encode back to the same
// characters.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/yd1363_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  yd1363::FrameParser parser([](const yd1363::ParseResult& r) {
    if (r.error != yd1363::FrameError::None) return;
    const auto& f = r.frame;
    const auto again = yd1363::encode_frame(f.ver, f.adr, f.cid1, f.cid2, f.info.data(), f.info.size());
    const auto back = yd1363::decode_body(again.data() + 1, again.size() - 2);
    if (back.error != yd1363::FrameError::None || back.frame.info != f.info) std::abort();
  });
  size_t pos = 0;
  while (pos < size) {
    const size_t piece = 1 + (data[pos] % 64);
    const size_t n = piece < size - pos ? piece : size - pos;
    parser.feed(data + pos, n);
    pos += n;
  }
  return 0;
}
