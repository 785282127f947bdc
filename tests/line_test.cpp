// Shared lines and the event loop: devices on one line take turns with one
// command in flight, round-robin, a closed gate gives the turn away, a
// silent unit costs its own time-outs only, a lost line comes back on its
// own timer without disturbing another line, the loop sleeps between
// events instead of waking at a fixed interval, and an answer that arrives
// a few characters at a time is taken in few wake-ups, whole and in time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/event_loop.h"
#include "host/line.h"
#include "host/port.h"
#include "host/smd_spdevice.h"
#include "host/yd1363_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A device whose rounds are `commands` commands of two bytes {id, n}; the
// unit answers each with the same two bytes. Its gate is a flag.
class TurnDevice : public SMDSPDevice {
 public:
  TurnDevice(unsigned char id, int commands) : id_(id), commands_(commands) {
    SetAnswerTimeouts(150, 300);
    SetLineHooks({[this] { round_failed = true; }, nullptr});
  }

  bool RefreshStatus() override {
    if (!SMDSPDevice::RefreshStatus()) return false;
    if (!gate_open) return false;
    next_ = 0;
    ++rounds_started;
    round_starts.push_back(Clock::now());
    return Send();
  }

  int process(unsigned char* data, unsigned int len) override {
    int handed = 0;
    for (unsigned int i = 0; i < len; ++i) {
      buf_.push_back(data[i]);
      if (buf_.size() < 2) continue;
      const unsigned char who = buf_[0], n = buf_[1];
      buf_.clear();
      if (who != id_ || !CommandInFlight()) {
        ++foreign_answers;
        continue;
      }
      ++answers;
      ++handed;
      AnswerArrived();
      (void)n;
      if (next_ < commands_) {
        Send();
      } else {
        ++rounds_done;
      }
    }
    return handed;
  }

  bool Send() {
    const unsigned char cmd[2] = {id_, static_cast<unsigned char>(next_)};
    ++next_;
    return SendData(cmd, 2);
  }

  bool gate_open = true;
  // Set when a command's answer time-out ends the round.
  bool round_failed = false;
  std::vector<Clock::time_point> round_starts;
  int rounds_started = 0;
  int rounds_done = 0;
  int answers = 0;
  int foreign_answers = 0;

 private:
  unsigned char id_;
  int commands_;
  int next_ = 0;
  std::vector<unsigned char> buf_;
};

// The units' side of a line: answers every two-byte command {id, n} for
// an id that is not silent, and keeps the order of the commands seen.
class Units {
 public:
  // Serves one end of an in-memory pair.
  explicit Units(std::unique_ptr<Port> end) : end_(std::move(end)) {
    thread_ = std::thread([this] { Serve(end_->fd()); });
  }
  // Listens on a loopback TCP port and serves each connection in turn.
  Units() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections;
        Serve(c);
        ::close(c);
      }
    });
  }
  ~Units() {
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  void Silence(unsigned char id, bool silent) {
    std::lock_guard<std::mutex> l(mu_);
    if (silent) silent_.insert(id);
    else silent_.erase(id);
  }
  // Closes the TCP connection being served (the listener stays).
  void Drop() { drop_ = true; }
  std::vector<std::pair<int, int>> Seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  int port() const { return port_; }
  std::atomic<int> connections{0};

 private:
  void Serve(int fd) {
    std::vector<unsigned char> buf;
    while (!stop_) {
      if (drop_.exchange(false)) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char b[256];
      const ssize_t r = ::read(fd, b, sizeof b);
      if (r <= 0) return;
      buf.insert(buf.end(), b, b + r);
      while (buf.size() >= 2) {
        const unsigned char id = buf[0], n = buf[1];
        buf.erase(buf.begin(), buf.begin() + 2);
        bool silent;
        {
          std::lock_guard<std::mutex> l(mu_);
          seen_.emplace_back(id, n);
          silent = silent_.count(id) > 0;
        }
        if (!silent) {
          const unsigned char a[2] = {id, n};
          ssize_t w = ::write(fd, a, 2);
          (void)w;
        }
      }
    }
  }

  std::unique_ptr<Port> end_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  mutable std::mutex mu_;
  std::set<unsigned char> silent_;
  std::vector<std::pair<int, int>> seen_;
  std::thread thread_;
};

// Runs the loop until done() or the limit (generous: a loaded machine).
bool RunUntil(EventLoop& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 10000ms) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    loop.RunOnce(std::min(end, Clock::now() + 200ms));
  }
  return true;
}

struct MemoryLine {
  std::unique_ptr<Line> line;
  std::unique_ptr<Units> units;
  MemoryLine() {
    auto pair = make_memory_pair();
    line = std::make_unique<Line>("mem", std::move(pair.first));
    units = std::make_unique<Units>(std::move(pair.second));
  }
};

// The ids of the devices in the order their rounds started (first command
// of each round), as the units saw them.
std::vector<int> RoundStarts(const std::vector<std::pair<int, int>>& seen) {
  std::vector<int> out;
  for (const auto& s : seen)
    if (s.second == 0) out.push_back(s.first);
  return out;
}

TEST(SharedLine, DevicesTakeTurnsRoundRobinWithOneCommandInFlight) {
  MemoryLine m;
  std::vector<std::unique_ptr<TurnDevice>> devs;
  for (unsigned char id = 1; id <= 3; ++id) {
    devs.push_back(std::make_unique<TurnDevice>(id, 3));
    m.line->AddDevice(devs.back().get());
  }
  EventLoop loop;
  ASSERT_TRUE(loop.ok()) << loop.error();
  loop.AddLine(m.line.get());
  ASSERT_TRUE(RunUntil(loop, [&] {
    for (auto& d : devs)
      if (d->rounds_done < 4) return false;
    return true;
  }));
  loop.RemoveLine(m.line.get());
  const auto starts = RoundStarts(m.units->Seen());
  ASSERT_GE(starts.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(starts[i], static_cast<int>(i % 3) + 1) << i;
  // Every round is whole: its commands go out one after another, never
  // interleaved with another device's.
  const auto seen = m.units->Seen();
  for (std::size_t i = 1; i < seen.size(); ++i)
    if (seen[i].second != 0) {
      EXPECT_EQ(seen[i].first, seen[i - 1].first) << "command " << i;
      EXPECT_EQ(seen[i].second, seen[i - 1].second + 1) << "command " << i;
    }
  for (auto& d : devs) EXPECT_EQ(d->foreign_answers, 0);
}

TEST(SharedLine, AClosedGateGivesTheTurnToTheNextAndAnOpenedOneIsServedNext) {
  MemoryLine m;
  TurnDevice a(1, 2), b(2, 2), c(3, 2);
  b.gate_open = false;
  for (TurnDevice* d : {&a, &b, &c}) m.line->AddDevice(d);
  EventLoop loop;
  loop.AddLine(m.line.get());
  ASSERT_TRUE(RunUntil(loop, [&] { return a.rounds_done >= 3 && c.rounds_done >= 3; }));
  EXPECT_EQ(b.rounds_started, 0);
  b.gate_open = true;
  // The gate is no wall clock here: the line is told it may have moved.
  m.line->Nudge(&b);
  const int a_before = a.rounds_started, c_before = c.rounds_started;
  ASSERT_TRUE(RunUntil(loop, [&] { return b.rounds_done >= 1; }));
  // Due now, b starts within one turn of each of the others.
  EXPECT_LE(a.rounds_started - a_before, 1);
  EXPECT_LE(c.rounds_started - c_before, 1);
  loop.RemoveLine(m.line.get());
}

TEST(SharedLine, ASilentUnitCostsOnlyItsOwnTimeOuts) {
  MemoryLine m;
  TurnDevice a(1, 2), b(2, 2), c(3, 2);
  for (TurnDevice* d : {&a, &b, &c}) m.line->AddDevice(d);
  m.units->Silence(2, true);
  EventLoop loop;
  loop.AddLine(m.line.get());
  ASSERT_TRUE(RunUntil(loop, [&] { return a.rounds_done >= 4 && c.rounds_done >= 4; }));
  EXPECT_EQ(b.rounds_done, 0);
  EXPECT_GE(b.ConsecutiveTimeouts(), 2);
  EXPECT_EQ(a.ConsecutiveTimeouts(), 0);
  EXPECT_EQ(c.ConsecutiveTimeouts(), 0);
  // The silent unit is asked once a turn and given up on; the others'
  // rounds are not held up by more than its time-out.
  m.units->Silence(2, false);
  ASSERT_TRUE(RunUntil(loop, [&] { return b.rounds_done >= 1; }));
  EXPECT_EQ(b.ConsecutiveTimeouts(), 0);
  loop.RemoveLine(m.line.get());
}

TEST(SharedLine, ADeviceCannotSendWhileAnotherDevicesCommandIsInFlight) {
  MemoryLine m;
  TurnDevice a(1, 1), b(2, 1);
  m.line->AddDevice(&a);
  m.line->AddDevice(&b);
  m.units->Silence(1, true);
  ASSERT_TRUE(m.line->Open());
  m.line->Service(Clock::now());
  ASSERT_EQ(m.line->InFlight(), &a);
  EXPECT_FALSE(b.Send());
  EXPECT_NE(b.PortError().find("busy"), std::string::npos) << b.PortError();
  EXPECT_FALSE(b.IsProcessing());
  EXPECT_TRUE(a.IsProcessing());
  EXPECT_EQ(m.line->counters().commands, 1);
}

TEST(SharedLine, ADeviceReachesThePortThroughItsSeatOnly) {
  MemoryLine m;
  TurnDevice a(1, 1);
  EXPECT_FALSE(a.OpenPort()) << "off a line a device has no port";
  EXPECT_FALSE(a.Send());
  EXPECT_EQ(a.PortError(), "not on a line");
  m.line->AddDevice(&a);
  ASSERT_TRUE(m.line->Open());
  EXPECT_TRUE(a.PortIsOpen());
  EXPECT_TRUE(a.OpenPort());
  ASSERT_TRUE(a.Send());
  EXPECT_EQ(m.line->InFlight(), &a);
  a.ClosePort();
  EXPECT_EQ(m.line->InFlight(), nullptr) << "closing its port ends the device's command";
  EXPECT_TRUE(m.line->IsOpen()) << "one device does not close the line for the others";
  ASSERT_TRUE(a.Send());
  m.line->RemoveDevice(&a);
  EXPECT_EQ(m.line->InFlight(), nullptr) << "a device taken off takes its command with it";
  EXPECT_FALSE(a.IsProcessing());
  EXPECT_FALSE(a.PortIsOpen());
  EXPECT_EQ(m.line->DeviceCount(), 0u);
  // A device put on another line leaves the first; one destroyed leaves its line.
  Line other("other", make_memory_pair().first);
  m.line->AddDevice(&a);
  other.AddDevice(&a);
  EXPECT_EQ(m.line->DeviceCount(), 0u);
  EXPECT_EQ(other.DeviceCount(), 1u);
  {
    TurnDevice b(2, 1);
    other.AddDevice(&b);
    EXPECT_EQ(other.DeviceCount(), 2u);
  }
  EXPECT_EQ(other.DeviceCount(), 1u);
}

TEST(SharedLine, ALostLineComesBackWithoutDisturbingAnotherLine) {
  Units tcp_units;
  std::string err;
  auto port = make_port("tcp:127.0.0.1:" + std::to_string(tcp_units.port()), err);
  ASSERT_TRUE(port) << err;
  Line tcp_line("tcp", std::move(port));
  tcp_line.SetReopenInterval(100ms);
  std::vector<std::string> lost;
  int opened = 0;
  tcp_line.SetHooks({[&] { ++opened; }, [&](const std::string& w) { lost.push_back(w); }, {}});
  TurnDevice a(1, 2), b(2, 2);
  tcp_line.AddDevice(&a);
  tcp_line.AddDevice(&b);

  MemoryLine m;
  TurnDevice c(3, 2);
  m.line->AddDevice(&c);

  EventLoop loop;
  loop.AddLine(&tcp_line);
  loop.AddLine(m.line.get());
  ASSERT_TRUE(RunUntil(loop, [&] { return a.rounds_done >= 2 && b.rounds_done >= 2; }));
  tcp_units.Drop();
  ASSERT_TRUE(RunUntil(loop, [&] { return !lost.empty(); }));
  const int c_at_loss = c.rounds_done;
  const int a_at_loss = a.rounds_done;
  ASSERT_TRUE(RunUntil(loop, [&] { return a.rounds_done >= a_at_loss + 2 && b.rounds_done >= 4; }));
  EXPECT_GE(tcp_line.counters().losses, 1);
  EXPECT_GE(opened, 2);
  EXPECT_GE(tcp_units.connections.load(), 2);
  EXPECT_GT(c.rounds_done, c_at_loss) << "the other line went on meanwhile";
  EXPECT_EQ(m.line->counters().losses, 0);
  loop.RemoveLine(&tcp_line);
  loop.RemoveLine(m.line.get());
}

TEST(SharedLine, ALineThatCannotOpenIsTriedAgainOnItsTimer) {
  // A port nobody listens on: take a free port and close it again.
  int port_no;
  {
    Units probe;
    port_no = probe.port();
  }
  std::string err;
  Line line("down", make_port("tcp:127.0.0.1:" + std::to_string(port_no), err));
  line.SetReopenInterval(50ms);
  int failures = 0;
  line.SetHooks({{}, {}, [&](const std::string&) { ++failures; }});
  TurnDevice a(1, 1);
  line.AddDevice(&a);
  EventLoop loop;
  loop.AddLine(&line);
  ASSERT_TRUE(RunUntil(loop, [&] { return failures >= 3; }));
  EXPECT_FALSE(line.IsOpen());
  EXPECT_FALSE(line.Error().empty());
  EXPECT_EQ(a.rounds_started, 0);
  loop.RemoveLine(&line);
}

TEST(SharedLine, ADeviceThatGaveItsTurnAwayIsAskedAgainAtTheNextWallSecond) {
  MemoryLine m;
  // Counts how often it is asked; its gate opens from its third question.
  struct Counting : TurnDevice {
    Counting() : TurnDevice(1, 1) { gate_open = false; }
    bool RefreshStatus() override {
      ++asked;
      if (asked >= 3) gate_open = true;
      return TurnDevice::RefreshStatus();
    }
    int asked = 0;
  } a;
  TurnDevice b(2, 1);
  m.line->AddDevice(&a);
  m.line->AddDevice(&b);
  EventLoop loop;
  loop.AddLine(m.line.get());
  // b's rounds wake the loop many times a second; a is asked once a second.
  const auto start = Clock::now();
  ASSERT_TRUE(RunUntil(loop, [&] { return a.rounds_done >= 1; }));
  const auto took = Clock::now() - start;
  EXPECT_GE(b.rounds_done, 10) << "b's turns went on meanwhile";
  EXPECT_GE(a.asked, 3);
  // Three questions span at least two second boundaries, and a busy line
  // asks no more often than that.
  EXPECT_GE(took, 1s);
  EXPECT_LE(a.asked, 3 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  loop.RemoveLine(m.line.get());
}

// A device with the two-second gate of a real one: it wants the line once
// its last completed round is two whole seconds old on the local clock.
struct ClockGated : TurnDevice {
  ClockGated() : TurnDevice(1, 1) {}
  bool RefreshStatus() override {
    ++asked;
    if (data_valid) {
      const long long after =
          (boost::posix_time::second_clock::local_time() - last_round_time).total_seconds();
      if (after < 2) {
        ++refused;
        return false;
      }
      taken_after.push_back(after);
    }
    return TurnDevice::RefreshStatus();
  }
  int process(unsigned char* data, unsigned int len) override {
    const int before = rounds_done;
    const int r = TurnDevice::process(data, len);
    if (rounds_done != before) {
      data_valid = true;
      last_round_time = boost::posix_time::second_clock::local_time();
    }
    return r;
  }
  int asked = 0;
  int refused = 0;
  std::vector<long long> taken_after;
};

TEST(SharedLine, ALearntGateIsNotAskedBeforeItOpensAndLosesNoSecond) {
  MemoryLine m;
  ClockGated a;
  m.line->AddDevice(&a);
  EventLoop loop;
  loop.AddLine(m.line.get());
  // The loop wakes when the line says (a loop woken for other reasons asks
  // just after a second turns, when the device's coarse clock may not have
  // moved yet, and learning takes a round longer).
  const auto run_until = [&](const std::function<bool()>& done) {
    const auto end = Clock::now() + 20s;
    while (!done() && Clock::now() < end) loop.RunOnce(end);
    return done();
  };
  // The first waits teach the line: refused right after the round and a
  // second later, taken at two seconds.
  ASSERT_TRUE(run_until([&] { return a.rounds_done >= 3; }));
  EXPECT_GE(a.refused, 2);
  const int refused_learnt = a.refused;
  const std::size_t taken_learnt = a.taken_after.size();
  ASSERT_TRUE(run_until([&] { return a.rounds_done >= 5; }));
  // Then no question is refused, and each round still starts as soon as
  // the gate opens.
  EXPECT_EQ(a.refused, refused_learnt);
  ASSERT_EQ(a.taken_after.size(), taken_learnt + 2);
  for (std::size_t i = taken_learnt; i < a.taken_after.size(); ++i)
    EXPECT_EQ(a.taken_after[i], 2) << "round " << i + 2;
  // Told that something changed, the line asks at once all the same.
  m.line->Nudge(&a);
  loop.RunOnce(Clock::now() + 50ms);
  EXPECT_EQ(a.refused, refused_learnt + 1);
  loop.RemoveLine(m.line.get());
}

// A port whose connection is never made: its descriptor (a pipe's reading
// end) never becomes writable.
class NeverConnects : public Port {
 public:
  NeverConnects() { ::pipe(p_); }
  ~NeverConnects() override {
    ::close(p_[0]);
    ::close(p_[1]);
  }
  bool open(int) override { return false; }
  int begin_open(int) override {
    ++attempts;
    pending_ = true;
    return 0;
  }
  int finish_open() override { return 0; }
  void close() override { pending_ = false; }
  bool is_open() const override { return false; }
  bool write_all(const unsigned char*, std::size_t) override { return false; }
  ssize_t read_some(unsigned char*, std::size_t) override { return -1; }
  int fd() const override { return pending_ ? p_[0] : -1; }
  std::string describe() const override { return "never"; }
  int attempts = 0;

 private:
  int p_[2];
  bool pending_ = false;
};

TEST(SharedLine, AConnectionBeingMadeHoldsUpNoOtherLine) {
  auto never = std::make_unique<NeverConnects>();
  NeverConnects* raw = never.get();
  Line slow("slow", std::move(never));
  slow.SetConnectTimeout(300ms);
  slow.SetReopenInterval(100ms);
  int failures = 0;
  slow.SetHooks({{}, {}, [&](const std::string&) { ++failures; }});
  TurnDevice a(1, 1);
  slow.AddDevice(&a);
  MemoryLine m;
  TurnDevice b(2, 2);
  m.line->AddDevice(&b);
  EventLoop loop;
  loop.AddLine(&slow);
  loop.AddLine(m.line.get());
  int rounds_while_connecting = 0;
  ASSERT_TRUE(RunUntil(loop, [&] {
    if (slow.WantsWrite()) rounds_while_connecting = std::max(rounds_while_connecting, b.rounds_done);
    return failures >= 2;
  }));
  EXPECT_GT(rounds_while_connecting, 0) << "the other line went on while the connection was tried";
  EXPECT_GE(raw->attempts, 2);
  EXPECT_NE(slow.Error().find("no connection within 300 ms"), std::string::npos) << slow.Error();
  EXPECT_EQ(a.rounds_started, 0);
  loop.RemoveLine(&slow);
  loop.RemoveLine(m.line.get());
}

// A device that sends one frame command and takes the answer frame to it.
class FrameDevice : public SMDSPDevice {
 public:
  FrameDevice() : parser_([this](const yd1363::ParseResult& r) {
      if (!CommandInFlight()) return;
      if (r.error == yd1363::FrameError::None) info_sizes.push_back(r.frame.info.size());
      else ++bad_frames;
      AnswerArrived();
    }) {
    SetAnswerTimeouts(1500, 3000);
    SetLineHooks({[this] { ++timeouts; }, nullptr});
  }
  bool RefreshStatus() override {
    if (!SMDSPDevice::RefreshStatus() || !want) return false;
    want = false;
    const std::vector<unsigned char> f = yd1363::encode_frame(0x20, 1, 0x40, 0x41, nullptr, 0);
    return SendData(f.data(), static_cast<unsigned int>(f.size()));
  }
  int process(unsigned char* data, unsigned int len) override {
    parser_.feed(data, len);
    return 0;
  }
  bool want = false;
  std::vector<std::size_t> info_sizes;
  int bad_frames = 0;
  int timeouts = 0;

 private:
  yd1363::FrameParser parser_;
};

// The unit's side of the two tests below: answers each command read from
// fd with the next of the frames of `sizes` INFO bytes, three characters
// every 3 ms (as a unit at 9600 baud would, a little faster).
// A listening TCP socket on loopback for a test's own unit; port: the port
// it took. -1 when it cannot listen.
int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The unit's one connection, with no delay on small writes; -1 when none
// came within 10 s.
int AcceptUnit(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return -1;
  const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return -1;
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

void AnswerInPieces(int fd, const std::vector<std::size_t>& sizes, const std::atomic<bool>& stop) {
  std::size_t next = 0;
  while (!stop && next < sizes.size()) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 20) <= 0) continue;
    unsigned char b[256];
    const ssize_t r = ::read(fd, b, sizeof b);
    if (r <= 0) continue;
    if (b[r - 1] != yd1363::kEOI) continue;  // the command's end
    const std::vector<unsigned char> info(sizes[next++], 0x5A);
    const std::vector<unsigned char> f =
        yd1363::encode_frame(0x20, 1, 0x40, 0x00, info.data(), info.size());
    for (std::size_t off = 0; off < f.size() && !stop; off += 3) {
      ssize_t w = ::write(fd, f.data() + off, std::min<std::size_t>(3, f.size() - off));
      (void)w;
      std::this_thread::sleep_for(3ms);
    }
  }
}

// The host's side: asks for `answers` answers one after another through
// the loop; the loop's wake-ups while they came.
long long TakeAnswers(Line& line, FrameDevice& dev, std::size_t answers) {
  EventLoop loop;
  loop.AddLine(&line);
  long long wakeups = 0;
  if (RunUntil(loop, [&] { return line.IsOpen(); })) {
    for (std::size_t i = 0; i < answers; ++i) {
      dev.want = true;
      line.Nudge(&dev);
      const long long before = loop.Wakeups();
      const bool came =
          RunUntil(loop, [&] { return dev.info_sizes.size() == i + 1 || dev.timeouts > 0; });
      wakeups += loop.Wakeups() - before;
      EXPECT_TRUE(came) << "answer " << i;
      if (!came) break;
    }
  }
  loop.RemoveLine(&line);
  return wakeups;
}

TEST(SharedLine, AnAnswerInPiecesIsTakenWholeInAFewWakeUpsWhateverItsLength) {
  // A loopback TCP unit answering in pieces.
  const std::vector<std::size_t> sizes = {40, 40, 10, 60};  // INFO bytes
  int unit_port = 0;
  const int listen_fd = ListenOnLoopback(unit_port);
  ASSERT_GE(listen_fd, 0);
  std::atomic<bool> stop{false};
  std::thread unit([&] {
    const int c = AcceptUnit(listen_fd);
    if (c < 0) return;
    AnswerInPieces(c, sizes, stop);
    while (!stop) std::this_thread::sleep_for(5ms);
    ::close(c);
  });
  std::string err;
  auto port = make_port("tcp:127.0.0.1:" + std::to_string(unit_port), err);
  ASSERT_TRUE(port) << err;
  Line line("tcp", std::move(port), 9600);
  FrameDevice dev;
  line.AddDevice(&dev);
  const long long wakeups_in_answers = TakeAnswers(line, dev, sizes.size());
  stop = true;
  unit.join();
  ::close(listen_fd);
  // Every answer whole (also the one shorter and the one longer than the
  // last answer to the same command), none taken for a time-out.
  EXPECT_EQ(dev.info_sizes, sizes);
  EXPECT_EQ(dev.bad_frames, 0);
  EXPECT_EQ(dev.timeouts, 0);
  // The frames are 98, 98, 38 and 138 characters, 124 pieces in all: woken
  // for each piece the loop would have run well over a hundred times.
  EXPECT_LE(wakeups_in_answers, 40);
}

TEST(SharedLine, ASerialAnswerIsLeftAloneUntilItCanHaveComeAndTakenWhole) {
  // The same unit on a pseudo-terminal; the host's side is a serial port,
  // which cannot count characters for the waiter.
  const std::vector<std::size_t> sizes = {40, 40, 10, 60};  // INFO bytes
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  std::atomic<bool> stop{false};
  std::thread unit([&] { AnswerInPieces(master, sizes, stop); });
  std::string err;
  auto port = make_port(slave, err);
  ASSERT_TRUE(port) << err;
  Line line("serial", std::move(port), 9600);
  FrameDevice dev;
  line.AddDevice(&dev);
  const long long wakeups_in_answers = TakeAnswers(line, dev, sizes.size());
  stop = true;
  unit.join();
  ::close(master);
  // Every answer whole (also the one shorter and the one longer than the
  // last answer to the same command), none taken for a time-out.
  EXPECT_EQ(dev.info_sizes, sizes);
  EXPECT_EQ(dev.bad_frames, 0);
  EXPECT_EQ(dev.timeouts, 0);
  // 124 pieces in all: woken for each piece the loop would have run well
  // over a hundred times.
  EXPECT_LE(wakeups_in_answers, 40);
}

TEST(SharedLine, AnAnswerWhoseLengthTheParserRefusesIsNotWaitedFor) {
  // A unit on a loopback TCP line that answers with LENGTH in lower-case
  // hex, 569c (846 INFO bytes as the line would read it), and ends the
  // frame a second later. The parser refuses the frame (a character that
  // is no hex digit), so the line follows no length in it: the frame's
  // end is taken as it comes, not held back until 1697 more characters
  // could have come at 1200 baud (14 s).
  int unit_port = 0;
  const int listen_fd = ListenOnLoopback(unit_port);
  ASSERT_GE(listen_fd, 0);
  std::atomic<bool> stop{false};
  std::thread unit([&] {
    const int c = AcceptUnit(listen_fd);
    if (c < 0) return;
    bool answered = false;
    while (!stop && !answered) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      unsigned char b[256];
      const ssize_t r = ::read(c, b, sizeof b);
      if (r <= 0 || b[r - 1] != yd1363::kEOI) continue;
      const std::string head = "~20014000569c", rest = "FC2A\r";
      ssize_t w = ::write(c, head.data(), head.size());
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
      w = ::write(c, rest.data(), rest.size());
      (void)w;
      answered = true;
    }
    while (!stop) std::this_thread::sleep_for(5ms);
    ::close(c);
  });
  std::string err;
  auto port = make_port("tcp:127.0.0.1:" + std::to_string(unit_port), err);
  ASSERT_TRUE(port) << err;
  Line line("tcp", std::move(port), 1200);
  FrameDevice dev;
  dev.SetAnswerTimeouts(20000, 40000);
  line.AddDevice(&dev);
  EventLoop loop;
  loop.AddLine(&line);
  bool came = false;
  if (RunUntil(loop, [&] { return line.IsOpen(); })) {
    dev.want = true;
    line.Nudge(&dev);
    came = RunUntil(loop, [&] { return dev.bad_frames > 0 || dev.timeouts > 0; }, 5000ms);
  }
  loop.RemoveLine(&line);
  stop = true;
  unit.join();
  ::close(listen_fd);
  EXPECT_TRUE(came) << "the frame's end was held back";
  EXPECT_EQ(dev.bad_frames, 1);
  EXPECT_EQ(dev.timeouts, 0);
}

TEST(SharedLine, AHostNameIsLookedUpOffTheLoopAndTheLineOpens) {
  // A device server given by name: the look-up runs elsewhere while the
  // loop goes on (the in-memory line's rounds), then the line connects.
  Units server;
  std::string err;
  auto port = make_port("tcp:localhost:" + std::to_string(server.port()), err);
  ASSERT_TRUE(port) << err;
  Line named("named", std::move(port), 9600);
  TurnDevice a(1, 1);
  named.AddDevice(&a);
  MemoryLine m;
  TurnDevice b(2, 1);
  m.line->AddDevice(&b);
  EventLoop loop;
  loop.AddLine(&named);
  loop.AddLine(m.line.get());
  ASSERT_TRUE(RunUntil(loop, [&] { return a.rounds_done >= 2 && b.rounds_done >= 2; }))
      << named.Error();
  EXPECT_EQ(named.counters().opens, 1);
  EXPECT_EQ(a.foreign_answers, 0);
  loop.RemoveLine(&named);
  loop.RemoveLine(m.line.get());
}

// A time in microseconds, for messages.
long long Us(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// What a site host does after every turn of the loop (site/site_host.cpp):
// a device whose round failed is held back for the retry interval.
void HoldFailedRounds(Line& line, const std::vector<TurnDevice*>& devs,
                      std::chrono::milliseconds retry) {
  for (TurnDevice* d : devs)
    if (d->round_failed) {
      d->round_failed = false;
      line.HoldDevice(d, Clock::now() + retry);
    }
}

// Runs the loop as a site host does, holding failed rounds, until done().
bool RunWithRetries(EventLoop& loop, Line& line, const std::vector<TurnDevice*>& devs,
                    std::chrono::milliseconds retry, const std::function<bool()>& done,
                    std::chrono::milliseconds limit = 20000ms) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    loop.RunOnce(std::min(end, Clock::now() + 200ms));
    HoldFailedRounds(line, devs, retry);
  }
  return true;
}

// A device that wants the line only `pace` after its last round ended.
struct Paced : TurnDevice {
  Paced(unsigned char id, std::chrono::milliseconds pace) : TurnDevice(id, 1), pace_(pace) {}
  bool RefreshStatus() override {
    if (rounds_done > 0 && Clock::now() - last_done_ < pace_) return false;
    return TurnDevice::RefreshStatus();
  }
  int process(unsigned char* data, unsigned int len) override {
    const int before = rounds_done;
    const int r = TurnDevice::process(data, len);
    if (rounds_done != before) last_done_ = Clock::now();
    return r;
  }

 private:
  std::chrono::milliseconds pace_;
  Clock::time_point last_done_{};
};

TEST(SharedLine, AfterATimeOutTheNextRoundWaitsForTheRetryInterval) {
  MemoryLine m;
  TurnDevice a(1, 1);  // 150 ms without a byte ends its command
  m.line->AddDevice(&a);
  m.units->Silence(1, true);
  EventLoop loop;
  loop.AddLine(m.line.get());
  const auto retry = 400ms;
  ASSERT_TRUE(RunWithRetries(loop, *m.line, {&a}, retry, [&] { return a.round_starts.size() >= 4; }));
  loop.RemoveLine(m.line.get());
  // Each round ends with its time-out; the next starts once the retry
  // interval after it has passed, not as soon as the line is free.
  for (std::size_t i = 1; i < a.round_starts.size(); ++i)
    EXPECT_GE(Us(a.round_starts[i] - a.round_starts[i - 1]), Us(150ms + retry)) << "round " << i;
  EXPECT_GE(a.ConsecutiveTimeouts(), 3);
}

TEST(SharedLine, ASilentUnitWaitsForItsRetryIntervalWhileItsNeighboursKeepTheirRounds) {
  MemoryLine m;
  // The neighbours want the line only 700 ms after their last round, so
  // at the silent unit's time-outs the line is often free for it.
  Paced a(1, 700ms), c(3, 700ms);
  TurnDevice b(2, 1);
  for (TurnDevice* d : std::vector<TurnDevice*>{&a, &b, &c}) m.line->AddDevice(d);
  m.units->Silence(2, true);
  EventLoop loop;
  loop.AddLine(m.line.get());
  const auto retry = 400ms;
  ASSERT_TRUE(RunWithRetries(loop, *m.line, {&a, &b, &c}, retry, [&] {
    return b.round_starts.size() >= 5 && a.rounds_done >= 3 && c.rounds_done >= 3;
  }));
  loop.RemoveLine(m.line.get());
  // The silent unit never has two turns in a row without its hold between.
  for (std::size_t i = 1; i < b.round_starts.size(); ++i)
    EXPECT_GE(Us(b.round_starts[i] - b.round_starts[i - 1]), Us(150ms + retry)) << "b's round " << i;
  // Its neighbours kept their rounds, none of them cut short.
  EXPECT_EQ(a.ConsecutiveTimeouts(), 0);
  EXPECT_EQ(c.ConsecutiveTimeouts(), 0);
  EXPECT_EQ(b.rounds_done, 0);
}

TEST(EventLoop, SleepsUntilTheNextSecondWhileEveryGateIsClosed) {
  MemoryLine m;
  TurnDevice a(1, 1), b(2, 1);
  a.gate_open = b.gate_open = false;
  m.line->AddDevice(&a);
  m.line->AddDevice(&b);
  EventLoop loop;
  loop.AddLine(m.line.get());
  const auto end = Clock::now() + 1500ms;
  while (Clock::now() < end) loop.RunOnce(end);
  // Waking at each second boundary (and at the end): a few wake-ups, where
  // a 50 ms tick would have made thirty.
  EXPECT_LE(loop.Wakeups(), 5);
  EXPECT_GE(loop.Wakeups(), 1);
  loop.RemoveLine(m.line.get());
}

TEST(EventLoop, WakeCutsAWaitShort) {
  EventLoop loop;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    loop.Wake();
  });
  const auto start = Clock::now();
  loop.RunOnce(start + 20s);
  t.join();
  EXPECT_LT(Clock::now() - start, 15s);
}

}  // namespace
