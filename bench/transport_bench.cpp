// Transport speed: framing a command, parsing a 40-module rectifier answer
// (the longest answer of a round) from the line in pieces.
#include <benchmark/benchmark.h>

#include <vector>

#include "host/yd1363_frame.h"

static void BM_EncodeCommand(benchmark::State& state) {
  const unsigned char one = 1;
  for (auto _ : state) {
    auto f = yd1363::encode_frame(0x20, 0x01, 0x40, 0x41, &one, 1);
    // Keeps the compiler from dropping the encoding, whose result is not used otherwise.
    benchmark::DoNotOptimize(f.data());
  }
}
BENCHMARK(BM_EncodeCommand);

static void BM_ParseFortyModuleAnswer(benchmark::State& state) {
  std::vector<unsigned char> info(6 + 40 * 21);
  // The cast wraps at 256, so the 846 bytes run through 0..255 over and over.
  for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<unsigned char>(i);
  const auto frame = yd1363::encode_frame(0x20, 0x01, 0x41, 0x00, info.data(), info.size());
  std::size_t frames = 0;
  yd1363::FrameParser parser([&](const yd1363::ParseResult& r) { frames += r.frame.info.size(); });
  // With 1 the parser gets the frame byte by byte; a piece longer than the frame is cut to the
  // frame's size below.
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t i = 0; i < frame.size(); i += piece)
      parser.feed(frame.data() + i, std::min(piece, frame.size() - i));
  }
  benchmark::DoNotOptimize(frames);
  // Counts the encoded frame's bytes as they pass the line, not the info bytes inside it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ParseFortyModuleAnswer)->Arg(1)->Arg(64)->Arg(4096);
