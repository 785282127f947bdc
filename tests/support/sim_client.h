#pragma once
// Talking to the simulated unit in tests: command frames, answers from a
// Unit directly, and exchanges over a Port with a time-out.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>

#include "host/port.h"
#include "host/yd1363_frame.h"
#include "sim/scenario.h"
#include "sim/unit.h"

namespace norvtest {

inline std::vector<unsigned char> bytes_of(const std::string& s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

inline std::vector<unsigned char> command(unsigned char cid1, unsigned char cid2,
                                          std::vector<unsigned char> info = {},
                                          unsigned char ver = 0x20, unsigned char adr = 1) {
  return yd1363::encode_frame(ver, adr, cid1, cid2, info.data(), info.size());
}

// All frames (and frame errors) in a byte string.
inline std::vector<yd1363::ParseResult> frames_in(const std::vector<unsigned char>& bytes) {
  std::vector<yd1363::ParseResult> out;
  yd1363::FrameParser p([&](const yd1363::ParseResult& r) { out.push_back(r); });
  p.feed(bytes.data(), bytes.size());
  return out;
}

// The unit's reply to raw command bytes (one frame), at time t.
inline norvsim::Reply reply_to(norvsim::Unit& unit, const std::vector<unsigned char>& cmd,
                               double t = 0) {
  norvsim::Reply reply;
  for (const yd1363::ParseResult& r : frames_in(cmd)) {
    norvsim::Reply one = unit.handle(r, t);
    reply.pieces.insert(reply.pieces.end(), one.pieces.begin(), one.pieces.end());
  }
  return reply;
}

// Asks a unit and decodes its answer; a failed expectation if there is no
// single good frame.
struct Answer {
  bool ok = false;
  yd1363::Frame frame;
};
inline Answer ask(norvsim::Unit& unit, unsigned char cid1, unsigned char cid2,
                  std::vector<unsigned char> info = {}, double t = 0) {
  Answer a;
  const std::vector<yd1363::ParseResult> rs = frames_in(reply_to(unit, command(cid1, cid2, info), t).joined());
  if (rs.size() == 1 && rs[0].error == yd1363::FrameError::None) {
    a.ok = true;
    a.frame = rs[0].frame;
  }
  return a;
}

// Writes a command on a port and waits for one frame or frame error.
struct Exchange {
  bool got = false;
  yd1363::ParseResult result;
  std::vector<unsigned char> raw;  // every byte read
};
inline Exchange round_trip(Port& port, const std::vector<unsigned char>& cmd, int timeout_ms = 5000) {
  Exchange ex;
  yd1363::FrameParser parser([&](const yd1363::ParseResult& r) {
    if (!ex.got) {
      ex.got = true;
      ex.result = r;
    }
  });
  if (!cmd.empty() && !port.write_all(cmd.data(), cmd.size())) return ex;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  unsigned char buf[1024];
  while (!ex.got) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{port.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = port.read_some(buf, sizeof buf);
    if (n < 0) break;
    ex.raw.insert(ex.raw.end(), buf, buf + n);
    parser.feed(buf, static_cast<std::size_t>(n));
  }
  return ex;
}

// A scenario from JSON text; a failed expectation on error.
inline norvsim::Scenario scenario_from(const std::string& text) {
  norvsim::Scenario sc;
  std::string err;
  if (!norvsim::parse_scenario(text, "test scenario", sc, err)) ADD_FAILURE() << err;
  return sc;
}

inline norvsim::Scenario builtin(const std::string& name) {
  norvsim::Scenario sc;
  std::string err;
  if (!norvsim::load_scenario(name, sc, err)) ADD_FAILURE() << err;
  return sc;
}

}  // namespace norvtest
