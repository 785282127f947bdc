// A whole poll round of a norv_538 against the simulated unit in-process:
// command framing, the unit's answers, answer parsing, decoding, round
// completion and the alarm rules. The driver's diagnostic lines go to
// /dev/null so the terminal does not time them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <iostream>
#include <memory>

#include "device/norv_538.h"
#include "host/host_sink.h"
#include "host/line.h"
#include "host/smd_controller.h"
#include "host/yd1363_frame.h"
#include "sim/scenario.h"
#include "sim/unit.h"

namespace {

// Counts rounds and alarm calls, keeps nothing.
class CountingSink : public HostSink {
 public:
  bool OnSendSP(unsigned int, int, const unsigned char*, unsigned int, bool) override {
    ++rounds;
    return true;
  }
  bool OnCheckThresholdBool(unsigned int, int, const std::string&, const std::string&,
                            const std::string&, const std::string&, bool, unsigned short) override {
    ++alarm_calls;
    return true;
  }
  long rounds = 0;
  long alarm_calls = 0;
};

// Sends standard output to /dev/null while it lives.
class QuietStdout {
 public:
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  ~QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

void run_rounds(benchmark::State& state, const char* scenario_name, const char* config) {
  QuietStdout quiet;
  norvsim::Scenario sc;
  std::string err;
  if (!norvsim::load_scenario(scenario_name, sc, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  norvsim::Unit unit(sc);
  CountingSink sink;
  auto ctl = std::make_shared<SMDController>(&sink);
  norv_538 dev;
  auto pair = make_memory_pair();
  auto unit_end = std::move(pair.second);
  // The device alone on a line, as a site seats it; the line hands it what
  // the unit answered.
  Line line("bench", std::move(pair.first));
  line.AddDevice(&dev);
  line.Open();
  Json::Value cfg;
  Json::Reader().parse(config, cfg);
  dev.Init(ctl, 1, cfg);

  std::vector<unsigned char> reply;
  yd1363::FrameParser parser([&](const yd1363::ParseResult& r) {
    const auto rep = unit.handle(r, 0.0);
    const auto bytes = rep.joined();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  });
  unsigned char buf[8192];
  for (auto _ : state) {
    const long before = sink.rounds;
    dev.last_round_time = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
    dev.RefreshStatus();
    while (sink.rounds == before) {
      const ssize_t n = unit_end->read_some(buf, sizeof buf);
      if (n <= 0) {
        state.SkipWithError("the device stopped sending");
        return;
      }
      reply.clear();
      parser.feed(buf, static_cast<std::size_t>(n));
      unit_end->write_all(reply.data(), reply.size());
      line.OnReadable();
    }
  }
  state.counters["alarm_calls_per_round"] =
      static_cast<double>(sink.alarm_calls) / static_cast<double>(sink.rounds ? sink.rounds : 1);
}

void BM_RoundDefault(benchmark::State& state) { run_rounds(state, "default", "{}"); }
BENCHMARK(BM_RoundDefault)->Unit(benchmark::kMicrosecond);

void BM_RoundFortyModules(benchmark::State& state) { run_rounds(state, "forty-modules", "{}"); }
BENCHMARK(BM_RoundFortyModules)->Unit(benchmark::kMicrosecond);

void BM_RoundTwoDcMode2(benchmark::State& state) {
  run_rounds(state, "two-dc",
             R"({"appSetting":{"b_mode":"2"},"thresholdSetting":{
                 "220600120010":{"AlarmLevel":"1","Threshold":"280"},
                 "210600320010":{"AlarmLevel":"2","Threshold":"47"}}})");
}
BENCHMARK(BM_RoundTwoDcMode2)->Unit(benchmark::kMicrosecond);

}  // namespace
