// What the MQTT output costs the polling path: a whole poll round of a
// norv_538 against the simulated unit in-process, followed by the driving
// thread's share of the site state (the record, the round's news, the
// readers woken), with no output, with the MQTT output publishing to a
// mosquitto started here on a loopback port, and with the MQTT output while
// its broker is away (messages queue, attempts go on). The publisher
// formats and sends on threads of its own; the counter allocs_per_round
// counts heap allocations of the site state's update on the polling thread,
// device_allocs_per_round those of the round itself (device and unit).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <thread>

#include "device/norv_538.h"
#include "host/host_sink.h"
#include "host/line.h"
#include "host/smd_controller.h"
#include "host/yd1363_frame.h"
#include "north/mqtt/mqtt_output.h"
#include "sim/scenario.h"
#include "sim/unit.h"

extern char** environ;

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocs{0};

}  // namespace

// Every allocation of the program goes through these; the pair matches
// (malloc and free), which GCC cannot see for a replaced operator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Keeps the last record published, in place.
class RecordSink : public HostSink {
 public:
  bool OnSendSP(unsigned int, int, const unsigned char* data, unsigned int n, bool) override {
    if (n == record.size()) std::copy(data, data + n, record.begin());
    ++rounds;
    return true;
  }
  bool OnCheckThresholdBool(unsigned int, int, const std::string&, const std::string&,
                            const std::string&, const std::string&, bool, unsigned short) override {
    return true;
  }
  std::array<unsigned char, kNorvRecordSize> record{};
  long rounds = 0;
};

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

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// mosquitto on a free loopback port while it lives.
class Broker {
 public:
  Broker() {
    port_ = free_port();
    conf_ = "/tmp/mqtt_bench." + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                         << (::geteuid() == 0 ? "user root\n" : "");
    const char* argv[] = {"mosquitto", "-c", conf_.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "mosquitto", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; pid_ > 0 && i < 200 && !listening(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Broker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(conf_.c_str());
  }
  bool ok() const { return pid_ > 0 && listening(port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string conf_;
};

enum class Mode { Off, Broker, BrokerAway };

void site_rounds(benchmark::State& state, Mode mode) {
  QuietStdout quiet;
  norvsim::Scenario sc;
  std::string err;
  if (!norvsim::load_scenario("default", sc, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::unique_ptr<Broker> broker;
  site::SiteConfig cfg;
  cfg.name = "bench";
  if (mode != Mode::Off) {
    cfg.mqtt.enabled = true;
    cfg.mqtt.reconnect_min = 1;
    cfg.mqtt.reconnect_max = 1;
    if (mode == Mode::Broker) {
      broker = std::make_unique<Broker>();
      if (!broker->ok()) {
        state.SkipWithError("mosquitto is not installed or did not start");
        return;
      }
      cfg.mqtt.port = broker->port();
    } else {
      cfg.mqtt.port = free_port();  // nobody listens there
    }
  }

  site::SiteState st;
  std::vector<site::DeviceView> views(1);
  views[0].name = "ups";
  views[0].line = "bus";
  views[0].device_type = "norv_538";
  views[0].health.name = "ups";
  views[0].health.line = "bus";
  st.reset(cfg.name, cfg.max_age, std::move(views));
  std::unique_ptr<north::mqtt::MqttOutput> out;
  if (mode != Mode::Off) {
    out = std::make_unique<north::mqtt::MqttOutput>(st, [](const std::string&) {});
    if (!out->start(cfg, err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    for (int i = 0; mode == Mode::Broker && i < 250 && out->counts().connects == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  norvsim::Unit unit(sc);
  RecordSink sink;
  auto ctl = std::make_shared<SMDController>(&sink);
  norv_538 dev;
  auto pair = make_memory_pair();
  auto unit_end = std::move(pair.second);
  // The device alone on a line, as a site seats it; the line hands it what
  // the unit answered.
  Line line("bench", std::move(pair.first));
  line.AddDevice(&dev);
  line.Open();
  dev.Init(ctl, 1, Json::Value(Json::objectValue));
  std::vector<unsigned char> reply;
  reply.reserve(8192);
  yd1363::FrameParser parser([&](const yd1363::ParseResult& r) {
    const auto rep = unit.handle(r, 0.0);
    const auto bytes = rep.joined();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  });
  unsigned char buf[8192];
  site::News news;
  news.kind = site::NewsKind::Round;
  news.device = "ups";

  long rounds = 0;
  long allocs = 0;
  long device_allocs = 0;
  for (auto _ : state) {
    const long d0 = g_allocs.load(std::memory_order_relaxed);
    t_counting = true;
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
    t_counting = false;
    device_allocs += g_allocs.load(std::memory_order_relaxed) - d0;
    // The driving thread's share, as the site host does it after a turn.
    const long a0 = g_allocs.load(std::memory_order_relaxed);
    t_counting = true;
    {
      auto lock = st.lock();
      site::DeviceView& v = st.view_locked(0);
      v.record = sink.record;
      v.has_record = true;
      v.record_time = norv::WallClock::now();
      v.round = ++rounds;
      v.health.state = site::HealthState::Answering;
      v.health.rounds = rounds;
      ++v.version;
      news.time = v.record_time;
      news.round = rounds;
      st.add_news_locked(news);
    }
    st.notify();
    t_counting = false;
    allocs += g_allocs.load(std::memory_order_relaxed) - a0;
  }
  state.counters["allocs_per_round"] = static_cast<double>(allocs) / static_cast<double>(rounds ? rounds : 1);
  // The device's and the simulated unit's own (temporary texts, answers),
  // for comparison: the same with the output on or off.
  state.counters["device_allocs_per_round"] =
      static_cast<double>(device_allocs) / static_cast<double>(rounds ? rounds : 1);
  if (out) {
    const north::mqtt::ClientCounts c = out->counts();
    state.counters["published"] = static_cast<double>(c.published);
    state.counters["replaced"] = static_cast<double>(c.queue.replaced);
    out->stop();
  }
  st.close();
}

void BM_SiteRoundMqttOff(benchmark::State& state) { site_rounds(state, Mode::Off); }
BENCHMARK(BM_SiteRoundMqttOff)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_SiteRoundMqttOn(benchmark::State& state) { site_rounds(state, Mode::Broker); }
BENCHMARK(BM_SiteRoundMqttOn)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_SiteRoundMqttBrokerAway(benchmark::State& state) { site_rounds(state, Mode::BrokerAway); }
BENCHMARK(BM_SiteRoundMqttBrokerAway)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
