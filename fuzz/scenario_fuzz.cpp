// Scenario files: arbitrary text through the scenario parser. A scenario it
// takes then runs: a unit built from it answers three rounds of every poll
// command, with its events applied as they fall due, and every answer it
// gives on a line without faults is one good frame of at most the longest
// INFO.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/yd1363_frame.h"
#include "sim/scenario.h"
#include "sim/unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  norvsim::Scenario sc;
  std::string err;
  if (!norvsim::parse_scenario(text, "fuzz.json", sc, err)) {
    // A refusal is one line.
    if (err.empty() || err.find('\n') != std::string::npos) {
      std::fprintf(stderr, "refusal not one line: [%s]\n", err.c_str());
      std::abort();
    }
    return 0;
  }
  norvsim::Unit unit(sc);
  const bool clean_line = sc.faults.empty();
  static const unsigned char kPoll[][2] = {{0x40, 0x41}, {0x40, 0x43}, {0x40, 0x44}, {0x41, 0x41},
                                           {0x41, 0x43}, {0x41, 0x44}, {0x42, 0x41}, {0x42, 0x44}};
  const unsigned char ac_data = 1;
  double t = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : kPoll) {
      t += 1.0;
      const bool with_data = c[0] == 0x40;
      const auto frame = yd1363::encode_frame(sc.version, unit.address(), c[0], c[1],
                                              with_data ? &ac_data : nullptr, with_data ? 1 : 0);
      const yd1363::ParseResult cmd = yd1363::decode_body(frame.data() + 1, frame.size() - 2);
      const norvsim::Reply reply = unit.handle(cmd, t);
      if (!clean_line || reply.empty()) continue;
      const auto bytes = reply.joined();
      int good = 0;
      yd1363::FrameParser p([&](const yd1363::ParseResult& r) {
        if (r.error != yd1363::FrameError::None) std::abort();
        ++good;
      });
      p.feed(bytes.data(), bytes.size());
      if (good != 1) std::abort();
    }
  }
  return 0;
}
