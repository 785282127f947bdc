#include "sim/sim_service.h"

#include <algorithm>
#include <array>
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
#include <netinet/tcp.h>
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

  // The units must have passed check_unit_specs.
  Impl(const std::vector<UnitSpec>& specs, const ServiceOptions& o) : opt(o) {
    by_address.fill(-1);
    units.reserve(specs.size());
    for (const UnitSpec& spec : specs) {
      units.emplace_back(spec.scenario);
      Unit& u = units.back();
      if (spec.address >= 0) u.set_address(static_cast<uint8_t>(spec.address));
      u.log = opt.log;
      by_address[u.address()] = static_cast<int>(units.size() - 1);
    }
  }
  ~Impl() { shutdown(); }

  // The unit at an address, or nullptr.
  Unit* unit_at(int address) {
    if (address < 0 || address > 255 || by_address[address] < 0) return nullptr;
    return &units[static_cast<std::size_t>(by_address[address])];
  }

  Mode mode = kPty;
  std::vector<Unit> units;
  std::array<int, 256> by_address{};  // index into units, -1 for none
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
  // With a baud rate: when the line from the host and the line to it are
  // free again (the last character read, the last character sent).
  Clock::time_point rx_free{};
  Clock::time_point tx_free{};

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

  // Sleeps until the given time (to the microsecond, not just the
  // millisecond), waking early on stop. False when stopping.
  bool pause_until(Clock::time_point until) {
    while (!stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
      if (left <= 0) return true;
      const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      pollfd p{wake_r, POLLIN, 0};
      ::ppoll(&p, 1, &ts, nullptr);
    }
    return false;
  }

  // Sleeps up to ms, waking early on stop. False when stopping.
  bool pause(int ms) { return pause_until(Clock::now() + std::chrono::milliseconds(ms)); }

  // The time n characters take on the line at opt.baud (10 bits each: start
  // bit, 8 data bits, stop bit); only used when a baud rate is set.
  Clock::duration line_time(std::size_t n) const {
    const long long ns = static_cast<long long>(n) * 10LL * 1000000000LL / opt.baud;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
  }

  // Characters an answer is written in at opt.baud: about 4 ms of the line
  // each, so that even at high speeds a frame arrives in several slices
  // close to the moments its bytes would have arrived.
  std::size_t slice_chars() const { return std::max<std::size_t>(1, static_cast<std::size_t>(opt.baud / 2500)); }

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

  // Puts a reply on the line: each piece after its pause. With a baud rate
  // set, the line is modelled: the answer starts once the command could have
  // crossed the line (ready), never while the previous answer still occupies
  // it, and each slice is released at the end of its own time window, so no
  // byte arrives before it could have on a real line.
  bool send(const Reply& reply, Clock::time_point ready) {
    if (opt.baud <= 0) {
      for (const Piece& piece : reply.pieces) {
        if (piece.delay_ms > 0 && !pause(piece.delay_ms)) return false;
        if (!write_all(piece.bytes.data(), piece.bytes.size())) return false;
      }
      return true;
    }
    Clock::time_point t = std::max(ready, tx_free);
    const std::size_t slice = slice_chars();
    for (const Piece& piece : reply.pieces) {
      t += std::chrono::milliseconds(std::max(0, piece.delay_ms));
      for (std::size_t off = 0; off < piece.bytes.size(); off += slice) {
        const std::size_t len = std::min(slice, piece.bytes.size() - off);
        if (!pause_until(t + line_time(off + len))) return false;
        if (!write_all(piece.bytes.data() + off, len)) return false;
      }
      t += line_time(piece.bytes.size());
    }
    tx_free = t;
    return true;
  }

  void drop_client() {
    close_fd(io_fd);
    note(LogEntry::Connection, "host disconnected");
  }

  void run() {
    // Each frame found, with the moment its last character could have
    // arrived on the line.
    struct Found {
      yd1363::ParseResult r;
      Clock::time_point done;
    };
    std::vector<Found> found;
    Clock::time_point byte_done;
    yd1363::FrameParser parser([&](const yd1363::ParseResult& r) { found.push_back({r, byte_done}); });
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
        const double t = elapsed();
        for (Unit& u : units) u.tick(t);
      }
      if (nfds < 2 || fds[1].revents == 0) continue;

      if (mode == kTcp && io_fd < 0) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        const int c = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen,
                                SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        io_fd = c;
        rx_free = tx_free = Clock::time_point{};  // a new host on an idle line
        // Answers go out slice by slice: no waiting for more data to fill
        // a segment.
        const int one = 1;
        ::setsockopt(io_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
        // The bytes read now left the host no earlier than now; at a baud
        // rate they need their line time to arrive, one after the other.
        const Clock::time_point now = Clock::now();
        const Clock::time_point base = opt.baud > 0 ? std::max(rx_free, now) : now;
        for (ssize_t i = 0; i < n; ++i) {
          byte_done = opt.baud > 0 ? base + line_time(static_cast<std::size_t>(i) + 1) : now;
          parser.feed(buf + i, 1);
        }
        if (opt.baud > 0) rx_free = byte_done;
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
      for (const Found& f : found) {
        Reply reply;
        {
          std::lock_guard<std::mutex> lk(mu);
          // A replayed unit takes every command; otherwise only the unit at
          // the command's address takes it, and a header that cannot be read
          // or an address no unit has gets no answer.
          Unit* u = !opt.responder && f.r.header_ok ? unit_at(f.r.frame.adr) : nullptr;
          if (opt.responder) {
            reply = opt.responder(f.r);
          } else if (u != nullptr) {
            reply = u->handle(f.r, elapsed());
          } else if (opt.log) {
            LogEntry e = unclaimed_entry(f.r);
            e.t = elapsed();
            opt.log(e);
          }
        }
        if (!reply.empty() && io_fd >= 0 && !send(reply, f.done) && !stopping && mode == kTcp) {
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
  f(impl_->units.front());
}

bool Service::inspect(int address, const std::function<void(const Unit&)>& f) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const Unit* u = impl_->unit_at(address);
  if (u == nullptr) return false;
  f(*u);
  return true;
}

std::vector<int> Service::addresses() const {
  std::vector<int> out;
  for (const Unit& u : impl_->units) out.push_back(u.address());
  return out;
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

// The units of a line started with a list, checked with the options.
bool check_line(const std::vector<UnitSpec>& units, const ServiceOptions& opt, std::string& err) {
  if (!check_options(opt, err)) return false;
  if (opt.address >= 0) {
    err = "the address option is for a line of one unit; give each unit its address";
    return false;
  }
  return check_unit_specs(units, err);
}

// One scenario with the options' address as a line of one unit.
std::vector<UnitSpec> one_unit(const Scenario& sc, ServiceOptions& opt) {
  UnitSpec u;
  u.address = opt.address >= 0 ? opt.address : -1;
  u.scenario = sc;
  opt.address = -1;
  return {u};
}
}  // namespace

std::unique_ptr<Service> Service::start_pty(const std::vector<UnitSpec>& units,
                                            const ServiceOptions& opt, std::string& err) {
  if (!check_line(units, opt, err)) return nullptr;
  auto impl = std::make_unique<Impl>(units, opt);
  if (!impl->make_wake(err) || !impl->open_pty(err)) return nullptr;
  impl->launch();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::unique_ptr<Service> Service::start_tcp(const std::vector<UnitSpec>& units, const std::string& host,
                                            int port, const ServiceOptions& opt, std::string& err) {
  if (!check_line(units, opt, err)) return nullptr;
  auto impl = std::make_unique<Impl>(units, opt);
  if (!impl->make_wake(err) || !impl->open_tcp(host, port, err)) return nullptr;
  impl->launch();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::unique_ptr<Service> Service::start_memory(const std::vector<UnitSpec>& units,
                                               const ServiceOptions& opt, std::unique_ptr<Port>& host_end,
                                               std::string& err) {
  if (!check_line(units, opt, err)) return nullptr;
  auto impl = std::make_unique<Impl>(units, opt);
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

std::unique_ptr<Service> Service::start_pty(const Scenario& sc, const ServiceOptions& opt,
                                            std::string& err) {
  if (!check_options(opt, err)) return nullptr;
  ServiceOptions o = opt;
  const std::vector<UnitSpec> units = one_unit(sc, o);
  return start_pty(units, o, err);
}

std::unique_ptr<Service> Service::start_tcp(const Scenario& sc, const std::string& host, int port,
                                            const ServiceOptions& opt, std::string& err) {
  if (!check_options(opt, err)) return nullptr;
  ServiceOptions o = opt;
  const std::vector<UnitSpec> units = one_unit(sc, o);
  return start_tcp(units, host, port, o, err);
}

std::unique_ptr<Service> Service::start_memory(const Scenario& sc, const ServiceOptions& opt,
                                               std::unique_ptr<Port>& host_end, std::string& err) {
  if (!check_options(opt, err)) return nullptr;
  ServiceOptions o = opt;
  const std::vector<UnitSpec> units = one_unit(sc, o);
  return start_memory(units, o, host_end, err);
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
