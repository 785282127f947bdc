// What recording the line costs the polling path: a whole poll round of a
// norv_538 against the simulated unit in-process, once on the bare port and
// once through the recording port into a trace file. Compare the two times
// per round (BENCHMARKS.md gives the ratio).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "device/norv_538.h"
#include "host/host_sink.h"
#include "host/line.h"
#include "host/port.h"
#include "host/smd_controller.h"
#include "host/trace_port.h"
#include "host/yd1363_frame.h"
#include "sim/scenario.h"
#include "sim/unit.h"

namespace {

// The end of a poll round shows here as an OnSendSP call: run_rounds compares the count before and
// after to know when an iteration is done. The arguments are ignored, and true is returned each
// time.
class CountingSink : public HostSink {
 public:
  bool OnSendSP(unsigned int, int, const unsigned char*, unsigned int, bool) override {
    ++rounds;
    return true;
  }
  long rounds = 0;
};

// Sends standard output to /dev/null while it lives.
class QuietStdout {
 public:
  QuietStdout() {
    // Both the C++ stream and the C buffer are flushed before descriptor 1 is redirected, or text
    // written earlier would end up in /dev/null.
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  ~QuietStdout() {
    // Flushed while descriptor 1 still points to /dev/null, so that text buffered during the
    // benchmark is dropped there instead of appearing once the real output is back.
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Shared body of the four round benchmarks; traced puts a TracePort around the device's end of the
// memory pair, and nothing else differs. Setup stays outside the timed loop.
void run_rounds(benchmark::State& state, const char* scenario_name, bool traced) {
  QuietStdout quiet;
  norvsim::Scenario sc;
  std::string err;
  if (!norvsim::load_scenario(scenario_name, sc, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  char dir[] = "/tmp/trace_bench.XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/line.trc";
  norvsim::Unit unit(sc);
  CountingSink sink;
  auto ctl = std::make_shared<SMDController>(&sink);
  {
    // Declared ahead of the line, which is given its address: locals are destroyed in reverse
    // order, so the line goes first and the device outlives it.
    norv_538 dev;
    auto pair = make_memory_pair();
    // The other end stays with this function, which plays the unit's side of the line by hand.
    auto unit_end = std::move(pair.second);
    std::shared_ptr<trace::TraceRecorder> rec;
    std::unique_ptr<Port> port = std::move(pair.first);
    if (traced) {
      rec = trace::TraceRecorder::open(path, 0, err);
      if (!rec) {
        state.SkipWithError(err.c_str());
        return;
      }
      port = std::make_unique<trace::TracePort>(std::move(port), rec, trace::LineSettings{});
    }
    // The device alone on a line, as a site seats it; the line hands it
    // what the unit answered.
    Line line("bench", std::move(port));
    line.AddDevice(&dev);
    line.Open();
    dev.Init(ctl, 1, Json::Value(Json::objectValue));

    std::vector<unsigned char> reply;
    // Appends, because one read may complete several frames, or none and leave reply empty.
    yd1363::FrameParser parser([&](const yd1363::ParseResult& r) {
      const auto bytes = unit.handle(r, 0.0).joined();
      reply.insert(reply.end(), bytes.begin(), bytes.end());
    });
    unsigned char buf[8192];
    for (auto _ : state) {
      const long before = sink.rounds;
      // Set back to 1970 in each iteration, so the previous round never looks recent when
      // RefreshStatus is called.
      dev.last_round_time = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
      dev.RefreshStatus();
      // Each pass carries what the device wrote to the simulated unit and the answer back, all on
      // this thread, until the sink has counted a round.
      while (sink.rounds == before) {
        const ssize_t n = unit_end->read_some(buf, sizeof buf);
        // Without this exit a silent device would keep the loop spinning, as the round count could
        // no longer rise.
        if (n <= 0) {
          state.SkipWithError("the device stopped sending");
          return;
        }
        // Emptied before feed, or the answers of earlier passes would be sent again.
        reply.clear();
        parser.feed(buf, static_cast<std::size_t>(n));
        unit_end->write_all(reply.data(), reply.size());
        line.OnReadable();
      }
    }
  }
  (void)!std::system((std::string("rm -rf ") + dir).c_str());
}

void BM_RoundBarePort(benchmark::State& state) { run_rounds(state, "default", false); }
BENCHMARK(BM_RoundBarePort)->Unit(benchmark::kMicrosecond);

void BM_RoundTraced(benchmark::State& state) { run_rounds(state, "default", true); }
BENCHMARK(BM_RoundTraced)->Unit(benchmark::kMicrosecond);

void BM_RoundFortyModulesBarePort(benchmark::State& state) { run_rounds(state, "forty-modules", false); }
BENCHMARK(BM_RoundFortyModulesBarePort)->Unit(benchmark::kMicrosecond);

void BM_RoundFortyModulesTraced(benchmark::State& state) { run_rounds(state, "forty-modules", true); }
BENCHMARK(BM_RoundFortyModulesTraced)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The recording alone: one 100-byte read appended to a trace.
void BM_RecordOneRead(benchmark::State& state) {
  char dir[] = "/tmp/trace_bench.XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string err;
  {
    auto rec = trace::TraceRecorder::open(std::string(dir) + "/line.trc", 0, err);
    if (!rec) {
      state.SkipWithError(err.c_str());
      return;
    }
    const std::vector<unsigned char> bytes(100, 'A');
    // Only the append is timed; the file is opened once beforehand, and the enclosing scope
    // releases the recorder before the folder is removed.
    for (auto _ : state) rec->line(trace::Kind::FromUnit, bytes.data(), bytes.size());
  }
  (void)!std::system((std::string("rm -rf ") + dir).c_str());
}
BENCHMARK(BM_RecordOneRead);

}  // namespace
