// The real lines: a serial port on a pseudo-terminal, a TCP client to a
// local listener, the in-memory pair, and port specs that are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "host/port.h"

namespace {

std::string read_all(Port& p, int wait_ms = 500) {
  std::string s;
  pollfd pfd{p.fd(), POLLIN, 0};
  while (::poll(&pfd, 1, wait_ms) > 0) {
    unsigned char buf[256];
    const ssize_t n = p.read_some(buf, sizeof buf);
    if (n <= 0) break;
    s.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    wait_ms = 50;
  }
  return s;
}

TEST(SerialPort, TalksOverAPseudoTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);

  std::string err;
  auto port = make_port(slave, err);
  ASSERT_TRUE(port) << err;
  ASSERT_TRUE(port->open(9600)) << port->error();
  // The line is raw: a CR and bytes above 0x7F pass unchanged.
  const std::string out = "~2001\r\x81";
  ASSERT_TRUE(port->write_all(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
  char buf[64];
  pollfd pfd{master, POLLIN, 0};
  ASSERT_GT(::poll(&pfd, 1, 1000), 0);
  const ssize_t n = ::read(master, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, buf + (n > 0 ? n : 0)), out);

  const std::string in = "\r\n~\x7f";
  ASSERT_EQ(::write(master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  EXPECT_EQ(read_all(*port), in);

  // The termios settings are 8N1 at the given speed.
  termios tio{};
  ASSERT_EQ(::tcgetattr(port->fd(), &tio), 0);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & PARENB, 0u);
  EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
  // A pseudo-terminal has no parity: asking for one may be refused, but
  // the line keeps working and goes back to no parity.
  port->set_parity(PARITY_EVEN);
  EXPECT_TRUE(port->set_parity(PARITY_NONE));
  ASSERT_TRUE(port->write_all(reinterpret_cast<const unsigned char*>("x"), 1));
  ASSERT_GT(::poll(&pfd, 1, 1000), 0);
  EXPECT_EQ(::read(master, buf, sizeof buf), 1);
  ::close(master);
}

// A pseudo-terminal pair; the master end is closed at the end of the test.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
      slave = ::ptsname(master);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  int master = -1;
  std::string slave;
};

TEST(SerialPort, SecondOpenerOfTheLineIsRefused) {
  // Whoever holds the line first, a second opener is refused with the line's
  // name, and the holder keeps working.
  struct Case {
    const char* holder;
  };
  for (const Case c : {Case{"a serial port"}, Case{"another program's lock"}}) {
    SCOPED_TRACE(c.holder);
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    std::string err;
    auto first = make_port(pty.slave, err);
    int foreign = -1;
    if (std::string(c.holder) == "a serial port") {
      ASSERT_TRUE(first->open(9600)) << first->error();
    } else {
      foreign = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(foreign, 0);
      ASSERT_EQ(::flock(foreign, LOCK_EX | LOCK_NB), 0);
    }

    auto second = make_port(pty.slave, err);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->open(9600));
    EXPECT_FALSE(second->is_open());
    EXPECT_NE(second->error().find(pty.slave + " is in use by another program"), std::string::npos)
        << second->error();
    EXPECT_EQ(second->error().find('\n'), std::string::npos);

    if (first->is_open()) {
      // The refused opener changed nothing: the holder still talks.
      ASSERT_TRUE(first->write_all(reinterpret_cast<const unsigned char*>("ok"), 2));
      char buf[8];
      pollfd pfd{pty.master, POLLIN, 0};
      ASSERT_GT(::poll(&pfd, 1, 1000), 0);
      EXPECT_EQ(::read(pty.master, buf, sizeof buf), 2);
      first->close();
    }
    if (foreign >= 0) ::close(foreign);
    // Released: the line can be taken again.
    EXPECT_TRUE(second->open(9600)) << second->error();
  }
}

TEST(SerialPort, ClosingLeavesTheLineNotExclusive) {
  // The other side of a pseudo-terminal (a simulated unit) may keep the
  // line open; a closed port must not leave it in exclusive mode, or the
  // next host that does not run as root could not open it.
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  const int keep = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(keep, 0);
  std::string err;
  auto port = make_port(pty.slave, err);
  ASSERT_TRUE(port->open(9600)) << port->error();
  int excl = 0;
  ASSERT_EQ(::ioctl(keep, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1) << "open: exclusive";
  port->close();
  ASSERT_EQ(::ioctl(keep, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0) << "closed: not exclusive";
  ASSERT_TRUE(port->open(9600)) << port->error();
  port.reset();
  ASSERT_EQ(::ioctl(keep, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0) << "destroyed: not exclusive";
  ::close(keep);
}

TEST(SerialPort, RefusesWhatCannotBeOpened) {
  struct Case {
    std::string path;
    int baud;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/ttyS9", 9600, "cannot open"},
      {"/dev/null", 9600, "not a serial line"},
      {"/dev/null", 12345, "unsupported baud rate"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto port = make_port(c.path, err);
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->open(c.baud)) << c.path;
    EXPECT_NE(port->error().find(c.says), std::string::npos) << port->error();
    EXPECT_FALSE(port->is_open());
  }
}

TEST(TcpPort, ConnectsToALocalServer) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t al = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  const std::string spec = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  std::string err;
  auto port = make_port(spec, err);
  ASSERT_TRUE(port) << err;
  EXPECT_EQ(port->describe(), spec);
  ASSERT_TRUE(port->open(9600)) << port->error();
  const int peer = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(port->write_all(reinterpret_cast<const unsigned char*>("ping"), 4));
  char buf[8] = {};
  EXPECT_EQ(::read(peer, buf, sizeof buf), 4);
  EXPECT_EQ(::write(peer, "pong", 4), 4);
  EXPECT_EQ(read_all(*port), "pong");
  ::close(peer);
  // The server hung up: the next read says so.
  unsigned char b[4];
  pollfd pfd{port->fd(), POLLIN, 0};
  ::poll(&pfd, 1, 500);
  EXPECT_EQ(port->read_some(b, sizeof b), -1);
  ::close(ls);
}

TEST(TcpPort, ConnectionRefusedIsAnError) {
  // Bind and close a socket to find a port nobody listens on.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t al = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &al);
  ::close(s);
  std::string err;
  auto port = make_port("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), err);
  ASSERT_TRUE(port);
  EXPECT_FALSE(port->open(9600));
  EXPECT_NE(port->error().find("cannot connect"), std::string::npos) << port->error();
}

TEST(MakePort, MalformedSpecsAreRefused) {
  for (const char* spec : {"", "tcp:", "tcp:localhost", "tcp::4001", "tcp:host:", "tcp:host:40a1"}) {
    std::string err;
    EXPECT_EQ(make_port(spec, err), nullptr) << spec;
    EXPECT_FALSE(err.empty()) << spec;
  }
}

TEST(MemoryPair, BothEndsTalkAndClosingIsSeen) {
  auto pair = make_memory_pair();
  ASSERT_TRUE(pair.first && pair.second);
  EXPECT_TRUE(pair.first->open(9600));
  ASSERT_TRUE(pair.first->write_all(reinterpret_cast<const unsigned char*>("abc"), 3));
  EXPECT_EQ(read_all(*pair.second), "abc");
  pair.second->close();
  EXPECT_FALSE(pair.second->open(9600)) << "a closed memory end stays closed";
  unsigned char b[4];
  EXPECT_EQ(pair.first->read_some(b, sizeof b), -1);
}

// Skipping the read of a discard right after a read that emptied the port
// must not keep bytes that came later: they are stale by the next command.
TEST(MemoryPair, DiscardDropsWhatCameAfterTheLastRead) {
  auto pair = make_memory_pair();
  ASSERT_TRUE(pair.first && pair.second);
  ASSERT_TRUE(pair.second->write_all(reinterpret_cast<const unsigned char*>("ans"), 3));
  EXPECT_EQ(read_all(*pair.first), "ans");
  unsigned char b[16];
  EXPECT_EQ(pair.first->read_some(b, sizeof b), 0) << "emptied";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(pair.second->write_all(reinterpret_cast<const unsigned char*>("stale"), 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair.first->discard_input();
  EXPECT_EQ(pair.first->read_some(b, sizeof b), 0) << "stale bytes kept";
}

}  // namespace
