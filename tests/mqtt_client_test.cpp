// The MQTT client while its broker cannot be reached: messages wait in its
// queue (a retained one replacing the one waiting for its topic), the
// reason is logged once however often it tries again, and a stop does not
// wait for a broker that is not there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "north/mqtt/client.h"

namespace {

using namespace north::mqtt;

// A loopback port nobody listens on (bound, never listened).
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  std::size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return all.size();
  }
};

Message state(const std::string& dev, int round) {
  Message m;
  m.topic = "p/devices/" + dev + "/state";
  m.payload = "{\"round\":" + std::to_string(round) + "}";
  m.qos = 1;
  m.retain = true;
  m.kind = MessageKind::State;
  return m;
}

TEST(MqttClient, ABrokerAwayKeepsTheMessagesAndIsToldOnce) {
  ClosedPort closed;
  Lines lines;
  ClientSettings s;
  s.port = closed.port();
  s.client_id = "norv-test";
  s.reconnect_min = 1;
  s.reconnect_max = 1;
  s.queue_size = 10;
  s.will.topic = "p/status";
  s.will.payload = "offline";
  s.will.retain = true;
  s.will.qos = 1;
  Client c(s, [&](const std::string& line) {
    std::lock_guard<std::mutex> l(lines.mu);
    lines.all.push_back(line);
  });
  std::string err;
  ASSERT_TRUE(c.start(err)) << err;
  for (int round = 1; round <= 30; ++round) {
    c.publish(state("a", round));
    c.publish(state("b", round));
  }
  Message change;
  change.topic = "p/devices/a/alarm";
  change.payload = "rose";
  change.qos = 1;
  change.kind = MessageKind::AlarmChange;
  c.publish(change);
  const ClientCounts n = c.counts();
  EXPECT_EQ(n.queue.queued, 3u);
  EXPECT_EQ(n.queue.replaced, 58u);
  EXPECT_EQ(n.queue.dropped(), 0u);
  EXPECT_FALSE(c.connected());

  // Several attempts (one a second), one line.
  for (int i = 0; i < 200 && lines.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  {
    std::lock_guard<std::mutex> l(lines.mu);
    ASSERT_EQ(lines.all.size(), 1u) << (lines.all.empty() ? "" : lines.all.back());
    EXPECT_NE(lines.all[0].find("mqtt: cannot connect to 127.0.0.1:" + std::to_string(closed.port())),
              std::string::npos)
        << lines.all[0];
    EXPECT_NE(lines.all[0].find("Connection refused"), std::string::npos) << lines.all[0];
    EXPECT_NE(lines.all[0].find("polling goes on"), std::string::npos) << lines.all[0];
  }
  // Without a broker a stop has nothing to wait for.
  const auto t0 = std::chrono::steady_clock::now();
  c.stop({}, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(MqttClient, TlsFilesLibmosquittoRefusesStopTheStart) {
  ClientSettings s;
  s.client_id = "norv-test";
  s.tls = true;
  s.ca_file = "/nonexistent/ca.pem";
  s.will.topic = "p/status";
  s.will.payload = "offline";
  Client c(s, [](const std::string&) {});
  std::string err;
  EXPECT_FALSE(c.start(err));
  EXPECT_NE(err.find("/nonexistent/ca.pem"), std::string::npos) << err;
}

}  // namespace
