#include "sim/sim_service.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace norvsim {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool set_nonblocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes to a socket without SIGPIPE, to anything else with write().
ssize_t write_some(int fd, const uint8_t* p, std::size_t n) {
  ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
  if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
  return w;
}

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

}  // namespace

struct Service::Impl {
  enum Mode { kPty, kTcp, kMemory };

  Impl(const Scenario& sc, const ServiceOptions& o) : unit(sc), opt(o) {
    if (opt.address >= 0) unit.set_address(static_cast<uint8_t>(opt.address));
    unit.log = opt.log;
  }
  ~Impl() { shutdown(); }

  Mode mode = kPty;
  Unit unit;
  ServiceOptions opt;
  mutable std::mutex mu;
  std::string endpoint;
  int io_fd = -1;      // pty master, TCP client, or memory end
  int listen_fd = -1;  // TCP only
  int keep_fd = -1;    // pty: our own slave descriptor, so the line stays up between hosts
  int wake_r = -1, wake_w = -1;
  std::unique_ptr<Port> memory_end;  // owns io_fd in memory mode
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  Clock::time_point start = Clock::now();

  double elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  void note(LogEntry::Kind kind, const std::string& text) {
    if (!opt.log) return;
    LogEntry e;
    e.kind = kind;
    e.t = elapsed();
    e.text = text;
    opt.log(e);
  }

  bool make_wake(std::string& err) {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
      err = sys_error("cannot make a pipe");
      return false;
    }
    wake_r = p[0];
    wake_w = p[1];
    return true;
  }

  // Sleeps up to ms, waking early on stop. False when stopping.
  bool pause(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return true;
      pollfd p{wake_r, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
    return false;
  }

  // Writes all bytes, waiting while the line is busy (not forever).
  bool write_all(const uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      if (stopping) return false;
      const ssize_t w = write_some(io_fd, p + done, n - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fds[2] = {{io_fd, POLLOUT, 0}, {wake_r, POLLIN, 0}};
        const int r = ::poll(fds, 2, 5000);
        if (r == 0) {
          note(LogEntry::Error, "the line took no bytes for 5 s; answer dropped");
          return false;
        }
        continue;
      }
      note(LogEntry::Error, sys_error("write failed"));
      return false;
    }
    return true;
  }

  // Puts a reply on the line: each piece after its pause, at the line rate
  // when a baud rate is set.
  bool send(const Reply& reply) {
    for (const Piece& piece : reply.pieces) {
      if (piece.delay_ms > 0 && !pause(piece.delay_ms)) return false;
      if (opt.baud <= 0) {
        if (!write_all(piece.bytes.data(), piece.bytes.size())) return false;
        continue;
      }
      // 10 bits a byte; write in slices of about 20 ms and keep to the
      // schedule of the whole piece.
      const double byte_s = 10.0 / opt.baud;
      const std::size_t slice = std::max<std::size_t>(1, static_cast<std::size_t>(opt.baud / 500));
      const auto t0 = Clock::now();
      for (std::size_t off = 0; off < piece.bytes.size(); off += slice) {
        const std::size_t len = std::min(slice, piece.bytes.size() - off);
        if (!write_all(piece.bytes.data() + off, len)) return false;
        const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(byte_s * static_cast<double>(off + len)));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        if (left > 0 && !pause(static_cast<int>(left))) return false;
      }
    }
    return true;
  }

  void drop_client() {
    close_fd(io_fd);
    note(LogEntry::Connection, "host disconnected");
  }

  void run() {
    std::vector<yd1363::ParseResult> found;
    yd1363::FrameParser parser([&](const yd1363::ParseResult& r) { found.push_back(r); });
    uint8_t buf[1024];
    while (!stopping) {
      pollfd fds[2];
      fds[0] = {wake_r, POLLIN, 0};
      int nfds = 1;
      const int watch = (mode == kTcp && io_fd < 0) ? listen_fd : io_fd;
      if (watch >= 0) fds[nfds++] = {watch, POLLIN, 0};
      ::poll(fds, static_cast<nfds_t>(nfds), 100);
      if (stopping) break;
      if (fds[0].revents & POLLIN) {
        char d[64];
        while (::read(wake_r, d, sizeof d) > 0) {
        }
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        unit.tick(elapsed());
      }
      if (nfds < 2 || fds[1].revents == 0) continue;

      if (mode == kTcp && io_fd < 0) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        const int c = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen,
                                SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        io_fd = c;
        parser.reset();
        ++connections;
        char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
        ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), plen, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV);
        note(LogEntry::Connection, std::string("host connected from ") + host + ":" + serv);
        continue;
      }

      const ssize_t n = ::read(io_fd, buf, sizeof buf);
      if (n > 0) {
        parser.feed(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
        if (mode == kPty) {
          // No host on the slave side: wait for one.
          pause(100);
        } else if (mode == kTcp) {
          drop_client();
        } else {
          note(LogEntry::Connection, "the host end was closed");
          memory_end.reset();  // owns io_fd
          io_fd = -1;
        }
        continue;
      }
      for (const yd1363::ParseResult& r : found) {
        Reply reply;
        {
          std::lock_guard<std::mutex> lk(mu);
          reply = opt.responder ? opt.responder(r) : unit.handle(r, elapsed());
        }
        if (!reply.empty() && io_fd >= 0 && !send(reply) && !stopping && mode == kTcp) {
          drop_client();
          break;
        }
      }
      found.clear();
    }
  }

  void launch() { thread = std::thread([this] { run(); }); }

  void shutdown() {
    stopping = true;
    if (wake_w >= 0) {
      const char c = 'x';
      (void)!::write(wake_w, &c, 1);
    }
    if (thread.joinable()) thread.join();
    if (mode == kMemory) {
      memory_end.reset();
      io_fd = -1;
    }
    close_fd(io_fd);
    close_fd(listen_fd);
    close_fd(keep_fd);
    close_fd(wake_r);
    close_fd(wake_w);
  }

  bool open_pty(std::string& err) {
    mode = kPty;
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) {
      err = sys_error("cannot open a pseudo-terminal");
      return false;
    }
    io_fd = m;
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
      err = sys_error("cannot set up the pseudo-terminal");
      return false;
    }
    keep_fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (keep_fd < 0) {
      err = sys_error(std::string("cannot open ") + name);
      return false;
    }
    // Raw bytes both ways: no echo, no line editing, no CR/LF translation.
    termios t{};
    if (::tcgetattr(keep_fd, &t) != 0) {
      err = sys_error("cannot read the terminal settings");
      return false;
    }
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(keep_fd, TCSANOW, &t) != 0) {
      err = sys_error("cannot set raw mode");
      return false;
    }
    if (!set_nonblocking(m)) {
      err = sys_error("cannot make the pseudo-terminal non-blocking");
      return false;
    }
    endpoint = name;
    return true;
  }

  bool open_tcp(const std::string& host, int port, std::string& err) {
    mode = kTcp;
    if (port < 0 || port > 65535) {
      err = "port " + std::to_string(port) + " is out of range (0 to 65535)";
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string h = host.empty() ? "127.0.0.1" : host;
    const int gai = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (gai != 0 || res == nullptr) {
      err = "cannot resolve \"" + h + "\": " + ::gai_strerror(gai);
      return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
    if (!is_loopback(res->ai_addr) && !opt.allow_remote) {
      err = "refusing to listen on " + h + ": not a loopback address";
      return false;
    }
    const int s = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      err = sys_error("cannot make a socket");
      return false;
    }
    listen_fd = s;
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, res->ai_addr, res->ai_addrlen) != 0) {
      err = sys_error("cannot listen on " + h + ":" + std::to_string(port));
      return false;
    }
    // A second host waits in the queue until the first one leaves.
    if (::listen(s, 4) != 0) {
      err = sys_error("cannot listen");
      return false;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen);
    char hb[NI_MAXHOST], sb[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&bound), blen, hb, sizeof hb, sb, sizeof sb,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      err = "cannot read the listening address";
      return false;
    }
    endpoint = std::string("tcp:") + hb + ":" + sb;
    return true;
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { stop(); }

void Service::stop() {
  if (impl_) impl_->shutdown();
}

const std::string& Service::endpoint() const { return impl_->endpoint; }

void Service::inspect(const std::function<void(const Unit&)>& f) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  f(impl_->unit);
}

int Service::connections() const { return impl_->connections; }

namespace {
bool check_options(const ServiceOptions& opt, std::string& err) {
  if (opt.address > 255) {
    err = "address " + std::to_string(opt.address) + " is out of range (0 to 255)";
    return false;
  }
  if (opt.baud < 0) {
    err = "baud rate " + std::to_string(opt.baud) + " is negative";
    return false;
  }
  return true;
}
}  // namespace

std::unique_ptr<Service> Service::start_pty(const Scenario& sc, const ServiceOptions& opt,
                                            std::string& err) {
  if (!check_options(opt, err)) return nullptr;
  auto impl = std::make_unique<Impl>(sc, opt);
  if (!impl->make_wake(err) || !impl->open_pty(err)) return nullptr;
  impl->launch();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::unique_ptr<Service> Service::start_tcp(const Scenario& sc, const std::string& host, int port,
                                            const ServiceOptions& opt, std::string& err) {
  if (!check_options(opt, err)) return nullptr;
  auto impl = std::make_unique<Impl>(sc, opt);
  if (!impl->make_wake(err) || !impl->open_tcp(host, port, err)) return nullptr;
  impl->launch();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::unique_ptr<Service> Service::start_memory(const Scenario& sc, const ServiceOptions& opt,
                                               std::unique_ptr<Port>& host_end, std::string& err) {
  if (!check_options(opt, err)) return nullptr;
  auto impl = std::make_unique<Impl>(sc, opt);
  impl->mode = Impl::kMemory;
  if (!impl->make_wake(err)) return nullptr;
  auto pair = make_memory_pair();
  if (!pair.first || !pair.second) {
    err = sys_error("cannot make an in-memory pair");
    return nullptr;
  }
  impl->memory_end = std::move(pair.first);
  impl->io_fd = impl->memory_end->fd();
  impl->endpoint = "memory";
  host_end = std::move(pair.second);
  impl->launch();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::unique_ptr<Service> Service::start_pty(const std::string& scenario, std::string& err) {
  Scenario sc;
  if (!load_scenario(scenario, sc, err)) return nullptr;
  return start_pty(sc, ServiceOptions{}, err);
}

std::unique_ptr<Service> Service::start_tcp(const std::string& scenario, const std::string& host,
                                            int port, std::string& err) {
  Scenario sc;
  if (!load_scenario(scenario, sc, err)) return nullptr;
  return start_tcp(sc, host, port, ServiceOptions{}, err);
}

}  // namespace norvsim
