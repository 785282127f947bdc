#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "host/port_impl.h"

Port::~Port() {}
int Port::begin_open(int baud) { return open(baud) ? 1 : -1; }
int Port::finish_open() { return is_open() ? 1 : -1; }
bool Port::set_parity(EnumParity) { return true; }
void Port::discard_input() {}

bool Port::set_read_threshold(std::size_t) { return false; }
bool Port::paced_by_line() const { return false; }
bool Port::open_waits_for_input() const { return false; }

FdPort::~FdPort() { FdPort::close(); }

void FdPort::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  drained_at_ = {};
}

bool FdPort::write_all(const unsigned char* data, std::size_t n) {
  if (fd_ < 0) {
    error_ = "port is not open";
    return false;
  }
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, data + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The line is busy: wait until it takes more, but not forever.
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, 5000);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      error_ = "write timed out";
      return false;
    }
    error_ = std::string("write failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

ssize_t FdPort::read_some(unsigned char* buf, std::size_t n) {
  if (fd_ < 0) {
    error_ = "port is not open";
    return -1;
  }
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r > 0) {
      // A stream read that comes back short took everything there was.
      drained_at_ = static_cast<std::size_t>(r) < n ? std::chrono::steady_clock::now()
                                                     : std::chrono::steady_clock::time_point{};
      return r;
    }
    if (r == 0) {
      error_ = "peer closed the connection";
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained_at_ = std::chrono::steady_clock::now();
      return 0;
    }
    // A pseudo-terminal whose other side is gone reports EIO.
    error_ = std::string("read failed: ") + std::strerror(errno);
    return -1;
  }
}

void FdPort::discard_input() {
  // A command sent as an answer is taken goes out within microseconds of
  // the read that emptied the descriptor: reading again would find nothing
  // (what comes in between could as well have come just after the read).
  if (std::chrono::steady_clock::now() - drained_at_ < std::chrono::milliseconds(1))
    return;
  unsigned char buf[512];
  while (fd_ >= 0) {
    const ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r <= 0) break;
  }
}

std::unique_ptr<Port> make_port(const std::string& spec, std::string& err) {
  err.clear();
  if (spec.rfind("tcp:", 0) == 0) {
    const std::string rest = spec.substr(4);
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) {
      err = "malformed TCP port \"" + spec + "\" (expected tcp:HOST:PORT)";
      return nullptr;
    }
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') {
        err = "malformed TCP port number in \"" + spec + "\"";
        return nullptr;
      }
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    return std::make_unique<TcpPort>(host, port);
  }
  if (spec.empty()) {
    err = "empty port";
    return nullptr;
  }
  return std::make_unique<SerialPort>(spec);
}
