// The simulated unit's command side: frames (well-formed commands of every
// group and kind with arbitrary data, and raw line bytes) through the frame
// parser into Unit::handle, its log entries formatted both ways. Without
// faults in the scenario every answer must be one good frame.
//
// Input: [scenario] then steps [op] ...
//   scenario % 6: the built-in scenario by its place in the list
//   op bit 7 clear: a command [cid1 sel][cid2][n][data n], bit 6 another address
//   op bit 7 set:   raw bytes [n][bytes]
// Time advances 0.5 s a step, so events due at a time take place.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/yd1363_frame.h"
#include "sim/scenario.h"
#include "sim/sim_log.h"
#include "sim/unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvfuzz::Input in(data, size);
  // The built-in scenarios, parsed once.
  static const std::vector<norvsim::Scenario> scenarios = [] {
    std::vector<norvsim::Scenario> v;
    for (const auto& b : norvsim::builtin_scenarios()) {
      norvsim::Scenario sc;
      std::string err;
      if (!norvsim::parse_scenario(b.text, b.name, sc, err)) std::abort();
      v.push_back(sc);
    }
    return v;
  }();
  const norvsim::Scenario& sc = scenarios[in.u8() % scenarios.size()];
  const bool clean_line = sc.faults.empty();
  norvsim::Unit unit(sc);
  std::size_t log_chars = 0;
  unit.log = [&](const norvsim::LogEntry& e) {
    log_chars += norvsim::format_log_text(e).size() + norvsim::format_log_json(e).size();
  };

  double t = 0;
  auto check_answer = [&](const norvsim::Reply& reply) {
    if (!clean_line || reply.empty()) return;
    int frames = 0;
    yd1363::FrameParser p([&](const yd1363::ParseResult& r) {
      if (r.error != yd1363::FrameError::None) std::abort();
      ++frames;
    });
    const std::vector<uint8_t> bytes = reply.joined();
    p.feed(bytes.data(), bytes.size());
    if (frames != 1 || p.in_frame()) std::abort();
  };
  yd1363::FrameParser parser([&](const yd1363::ParseResult& r) { check_answer(unit.handle(r, t)); });

  static const uint8_t kCid1[] = {0x40, 0x41, 0x42};
  for (int steps = 0; !in.empty() && steps < 256; ++steps) {
    t += 0.5;
    const uint8_t op = in.u8();
    if (op & 0x80) {
      const std::vector<uint8_t> raw = in.short_run();
      parser.feed(raw.data(), raw.size());
      continue;
    }
    const uint8_t s = in.u8();
    const uint8_t cid1 = s < 240 ? kCid1[s % 3] : s;
    const uint8_t cid2 = in.u8();
    const std::vector<uint8_t> info = in.short_run();
    const uint8_t adr = (op & 0x40) ? static_cast<uint8_t>(unit.address() + 1) : unit.address();
    const std::vector<uint8_t> frame =
        yd1363::encode_frame(sc.version, adr, cid1, cid2, info.data(), info.size());
    parser.feed(frame.data(), frame.size());
  }
  (void)log_chars;
  return 0;
}
