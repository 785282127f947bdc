// Arbitrary bytes from the line into the frame parser, in pieces whose sizes
// come from the input itself, each piece in a heap buffer of exactly its
// size. Every good frame must encode back to the same characters, and the
// frames and errors found must be the same as when the whole stream arrives
// at once: how the line cuts the bytes never changes what is found.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/yd1363_frame.h"

namespace {

// One frame or error as found, in a form that can be compared.
std::string describe(const yd1363::ParseResult& r) {
  std::string s(1, static_cast<char>(r.error));
  if (r.error == yd1363::FrameError::None) {
    const auto& f = r.frame;
    s += std::string{static_cast<char>(f.ver), static_cast<char>(f.adr), static_cast<char>(f.cid1),
                     static_cast<char>(f.cid2)};
    s.append(f.info.begin(), f.info.end());
  }
  return s;
}

std::vector<std::string> run(const uint8_t* data, size_t size, bool in_pieces) {
  std::vector<std::string> found;
  yd1363::FrameParser parser([&](const yd1363::ParseResult& r) {
    found.push_back(describe(r));
    if (r.error != yd1363::FrameError::None) return;
    const auto& f = r.frame;
    if (f.info.size() > yd1363::kMaxInfoBytes) std::abort();
    const auto again = yd1363::encode_frame(f.ver, f.adr, f.cid1, f.cid2, f.info.data(), f.info.size());
    const auto back = yd1363::decode_body(again.data() + 1, again.size() - 2);
    if (back.error != yd1363::FrameError::None || back.frame.info != f.info) std::abort();
  });
  size_t pos = 0;
  while (pos < size) {
    const size_t piece = in_pieces ? 1 + (data[pos] % 64) : size;
    const size_t n = piece < size - pos ? piece : size - pos;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[n]);
    std::memcpy(buf.get(), data + pos, n);
    parser.feed(buf.get(), n);
    pos += n;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (run(data, size, true) != run(data, size, false)) std::abort();
  return 0;
}
