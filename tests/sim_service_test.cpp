// The simulated unit on real lines: the in-memory pair, the TCP listener
// (one host at a time, one after the other), the pseudo-terminal opened as a
// serial port, pacing, slow pieces and a clean stop. Time-outs are generous;
// nothing here asserts that the service is fast.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <poll.h>

#include "sim/sim_service.h"
#include "tests/support/sim_client.h"

namespace {

using norvsim::Service;
using norvsim::ServiceOptions;
using norvtest::command;
using norvtest::round_trip;
using Clock = std::chrono::steady_clock;

// Log entries collected from the service thread.
struct Collected {
  std::mutex mu;
  std::vector<norvsim::LogEntry> entries;
  ServiceOptions options() {
    ServiceOptions o;
    o.log = [this](const norvsim::LogEntry& e) {
      std::lock_guard<std::mutex> lk(mu);
      entries.push_back(e);
    };
    return o;
  }
  int count(norvsim::LogEntry::Kind k) {
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    for (const auto& e : entries) n += e.kind == k;
    return n;
  }
};

void expect_good_answer(const norvtest::Exchange& ex, unsigned char cid1) {
  ASSERT_TRUE(ex.got) << "no answer";
  EXPECT_EQ(ex.result.error, yd1363::FrameError::None) << ex.result.detail;
  EXPECT_EQ(ex.result.frame.cid1, cid1);
  EXPECT_EQ(ex.result.frame.cid2, 0);
}

TEST(MemoryService, AnswersManyCommandsInARow) {
  Collected log;
  std::unique_ptr<Port> host;
  std::string err;
  auto svc = Service::start_memory(norvtest::builtin("default"), log.options(), host, err);
  ASSERT_TRUE(svc) << err;
  EXPECT_EQ(svc->endpoint(), "memory");
  for (int i = 0; i < 5; ++i) {
    expect_good_answer(round_trip(*host, command(0x40, 0x41, {1})), 0x40);
    expect_good_answer(round_trip(*host, command(0x41, 0x41)), 0x41);
  }
  // Another address: no answer (a short wait is enough to see nothing came).
  EXPECT_FALSE(round_trip(*host, command(0x41, 0x41, {}, 0x20, 9), 300).got);
  svc->inspect([](const norvsim::Unit& u) { EXPECT_EQ(u.round(), 5); });
  svc->stop();
  EXPECT_EQ(log.count(norvsim::LogEntry::Answer), 10);
  EXPECT_EQ(log.count(norvsim::LogEntry::Silent), 1);
}

TEST(MemoryService, OptionsOverrideTheAddress) {
  ServiceOptions opt;
  opt.address = 3;
  std::unique_ptr<Port> host;
  std::string err;
  auto svc = Service::start_memory(norvtest::builtin("default"), opt, host, err);
  ASSERT_TRUE(svc) << err;
  expect_good_answer(round_trip(*host, command(0x41, 0x41, {}, 0x20, 3)), 0x41);
  opt.address = 256;
  EXPECT_FALSE(Service::start_memory(norvtest::builtin("default"), opt, host, err));
  EXPECT_NE(err.find("address 256"), std::string::npos) << err;
}

TEST(TcpService, ServesTwoHostsOneAfterTheOther) {
  Collected log;
  std::string err;
  auto svc = Service::start_tcp(norvtest::builtin("default"), "127.0.0.1", 0, log.options(), err);
  ASSERT_TRUE(svc) << err;
  ASSERT_EQ(svc->endpoint().rfind("tcp:127.0.0.1:", 0), 0u) << svc->endpoint();
  EXPECT_NE(svc->endpoint(), "tcp:127.0.0.1:0");

  auto first = make_port(svc->endpoint(), err);
  ASSERT_TRUE(first) << err;
  ASSERT_TRUE(first->open(9600)) << first->error();
  expect_good_answer(round_trip(*first, command(0x40, 0x41, {1})), 0x40);
  expect_good_answer(round_trip(*first, command(0x42, 0x48, {0xDC, 0, 0, 0x56, 0x42})), 0x42);

  // A second host waits while the first is connected ...
  auto second = make_port(svc->endpoint(), err);
  ASSERT_TRUE(second) << err;
  ASSERT_TRUE(second->open(9600)) << second->error();
  const std::vector<unsigned char> cmd = command(0x41, 0x41);
  EXPECT_FALSE(round_trip(*second, cmd, 300).got);
  expect_good_answer(round_trip(*first, command(0x41, 0x41)), 0x41);
  // ... and is served once the first has gone, its waiting command included.
  first->close();
  expect_good_answer(round_trip(*second, {}), 0x41);
  expect_good_answer(round_trip(*second, command(0x42, 0x41)), 0x42);
  EXPECT_EQ(svc->connections(), 2);
  // The unit is the same for both hosts.
  svc->inspect([](const norvsim::Unit& u) {
    float v = 0;
    EXPECT_TRUE(u.dc_param(0xDC, v));
    EXPECT_FLOAT_EQ(v, 53.5f);
  });
  second->close();
  // Two connects and two disconnects; the last one is seen a moment later.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (log.count(norvsim::LogEntry::Connection) < 4 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(log.count(norvsim::LogEntry::Connection), 4);
  svc->stop();
}

TEST(TcpService, RefusesOtherAddressesAndBadArguments) {
  struct Case {
    const char* host;
    int port;
    const char* message;
  };
  const Case cases[] = {
      {"0.0.0.0", 0, "not a loopback address"},
      {"127.0.0.1", 70000, "out of range"},
      {"no such host.invalid", 0, "cannot resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string err;
    EXPECT_FALSE(Service::start_tcp(norvtest::builtin("default"), c.host, c.port, ServiceOptions{}, err));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  std::string err;
  EXPECT_FALSE(Service::start_tcp("no-such-scenario", "127.0.0.1", 0, err));
  EXPECT_NE(err.find("no-such-scenario"), std::string::npos) << err;
}

TEST(TcpService, StartsByScenarioName) {
  std::string err;
  auto svc = Service::start_tcp("two-dc", "127.0.0.1", 0, err);
  ASSERT_TRUE(svc) << err;
  auto host = make_port(svc->endpoint(), err);
  ASSERT_TRUE(host && host->open(9600)) << err;
  const norvtest::Exchange ex = round_trip(*host, command(0x42, 0x41));
  expect_good_answer(ex, 0x42);
  ASSERT_GE(ex.result.frame.info.size(), 2u);
  EXPECT_EQ(ex.result.frame.info[1], 2);  // the unit count byte
}

TEST(PtyService, WorksAsASerialPort) {
  std::string err;
  auto svc = Service::start_pty("", err);
  ASSERT_TRUE(svc) << err;
  ASSERT_EQ(svc->endpoint().rfind("/dev/", 0), 0u) << svc->endpoint();
  for (int host = 0; host < 2; ++host) {
    SCOPED_TRACE(host);
    auto port = make_port(svc->endpoint(), err);
    ASSERT_TRUE(port) << err;
    ASSERT_TRUE(port->open(9600)) << port->error();
    expect_good_answer(round_trip(*port, command(0x40, 0x41, {1})), 0x40);
    const norvtest::Exchange ex = round_trip(*port, command(0x42, 0x44));
    expect_good_answer(ex, 0x42);
    // Raw bytes: the CR that ends the frame comes through unchanged.
    ASSERT_FALSE(ex.raw.empty());
    EXPECT_EQ(ex.raw.back(), 0x0D);
    port->close();
  }
}

TEST(LineTiming, SlowPiecesArriveAsOneFrame) {
  norvsim::Scenario sc = norvtest::builtin("default");
  sc.faults = norvtest::scenario_from(
                  R"({"faults": [{"kind": "split", "cid1": "0x41", "pieces": 3, "gap_ms": 150}]})")
                  .faults;
  std::unique_ptr<Port> host;
  std::string err;
  auto svc = Service::start_memory(sc, ServiceOptions{}, host, err);
  ASSERT_TRUE(svc) << err;
  const auto t0 = Clock::now();
  expect_good_answer(round_trip(*host, command(0x41, 0x41)), 0x41);
  // Two pauses lie between the pieces.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 250);
}

TEST(LineTiming, PacingKeepsToTheBaudRate) {
  ServiceOptions opt;
  opt.baud = 1200;
  std::unique_ptr<Port> host;
  std::string err;
  auto svc = Service::start_memory(norvtest::builtin("default"), opt, host, err);
  ASSERT_TRUE(svc) << err;
  const auto t0 = Clock::now();
  const norvtest::Exchange ex = round_trip(*host, command(0x40, 0x41, {1}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  expect_good_answer(ex, 0x40);
  // 10 bits a byte: the frame cannot have arrived sooner than its line time
  // (less one 20 ms slice, which is written before its wait).
  const long line_ms = static_cast<long>(ex.raw.size()) * 10 * 1000 / 1200;
  EXPECT_GE(ms, line_ms - 40);
}

// The characters of one answer frame, each with the moment it was read.
struct TimedAnswer {
  bool frame = false;
  std::vector<unsigned char> bytes;
  std::vector<Clock::time_point> at;
};

TimedAnswer read_timed(Port& port, int timeout_ms) {
  TimedAnswer a;
  yd1363::FrameParser parser([&](const yd1363::ParseResult&) { a.frame = true; });
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  unsigned char buf[1024];
  while (!a.frame && Clock::now() < until) {
    pollfd p{port.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = port.read_some(buf, sizeof buf);
    if (n < 0) break;
    const auto now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      a.bytes.push_back(buf[i]);
      a.at.push_back(now);
    }
    parser.feed(buf, static_cast<std::size_t>(n));
  }
  return a;
}

// At N baud a character takes 10/N s. The answer may start only once the
// command could have crossed the line, and its k-th character (from 0) can
// arrive no earlier than (command + k + 1) characters after the command was
// written. Lateness is the machine's business (only a generous bound on it
// here); earliness is the simulator's fault.
TEST(LineTiming, NoCharacterArrivesBeforeItsLineTime) {
  struct Case {
    const char* line;
    int baud;
  };
  const Case cases[] = {{"memory", 1200}, {"memory", 115200}, {"tcp", 9600}, {"pty", 19200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " at " + std::to_string(c.baud) + " baud");
    ServiceOptions opt;
    opt.baud = c.baud;
    std::string err;
    std::unique_ptr<Service> svc;
    std::unique_ptr<Port> host;
    const norvsim::Scenario sc = norvtest::builtin("default");
    if (std::string(c.line) == "memory") {
      svc = Service::start_memory(sc, opt, host, err);
    } else {
      svc = std::string(c.line) == "tcp" ? Service::start_tcp(sc, "127.0.0.1", 0, opt, err)
                                         : Service::start_pty(sc, opt, err);
      if (svc) host = make_port(svc->endpoint(), err);
      if (host && !host->open(9600)) err = host->error();
    }
    ASSERT_TRUE(svc && host && host->is_open()) << err;

    // The AC analog command and its answer, the longest of the scenario.
    const std::vector<unsigned char> cmd = command(0x40, 0x41, {1});
    const auto t0 = Clock::now();
    ASSERT_TRUE(host->write_all(cmd.data(), cmd.size()));
    const TimedAnswer a = read_timed(*host, 20000);
    ASSERT_TRUE(a.frame) << a.bytes.size() << " characters, no complete frame";
    ASSERT_GT(a.bytes.size(), 30u);

    const auto char_ns = [&](std::size_t n) { return static_cast<long long>(n) * 10000000000LL / c.baud; };
    const auto since_ns = [&](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t - t0).count();
    };
    int early = 0;
    for (std::size_t k = 0; k < a.bytes.size(); ++k) {
      const long long earliest = char_ns(cmd.size() + k + 1);
      if (since_ns(a.at[k]) < earliest && early++ == 0)
        ADD_FAILURE() << "character " << k << " of " << a.bytes.size() << " arrived after "
                      << since_ns(a.at[k]) / 1000 << " us, its line time is " << earliest / 1000 << " us";
    }
    EXPECT_EQ(early, 0);
    // Not absurdly late either: the whole exchange's line time plus slack
    // for a busy machine.
    EXPECT_LT(since_ns(a.at.back()), char_ns(cmd.size() + a.bytes.size()) + 3000000000LL);
  }
}

TEST(ServiceLife, StopInterruptsALongAnswerAndIsRepeatable) {
  ServiceOptions opt;
  opt.baud = 300;  // the AC analog answer takes about 4 s on this line
  std::unique_ptr<Port> host;
  std::string err;
  auto svc = Service::start_memory(norvtest::builtin("default"), opt, host, err);
  ASSERT_TRUE(svc) << err;
  const std::vector<unsigned char> cmd = command(0x40, 0x41, {1});
  ASSERT_TRUE(host->write_all(cmd.data(), cmd.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = Clock::now();
  svc->stop();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 3000);
  svc->stop();
  svc.reset();
}

TEST(ServiceLife, HostEndClosedIsNoProblem) {
  std::unique_ptr<Port> host;
  std::string err;
  auto svc = Service::start_memory(norvtest::builtin("default"), ServiceOptions{}, host, err);
  ASSERT_TRUE(svc) << err;
  const std::vector<unsigned char> cmd = command(0x40, 0x41, {1});
  ASSERT_TRUE(host->write_all(cmd.data(), cmd.size()));
  host.reset();  // gone before the answer: the service must not die of SIGPIPE
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  svc->stop();
}

}  // namespace
