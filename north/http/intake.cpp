/*
 * Reads HTTP requests whole on one polling thread and hands them to a pool of answering threads. A
 * connection goes from the poll loop in run() through on_readable() and advance() into ready_, is
 * answered in answer_loop(), and comes back through returned_ for take_back() to reuse or close.
 * Both queues are guarded by mu_, and the loop leaves a Busy connection alone until it comes back.
 * An eventfd ends the loop's poll() early when an answer is done or the server stops. listen() has
 * to succeed before start(), and stop() joins the threads before it closes the remaining sockets.
 */
#include "north/http/intake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "north/http/reply.h"

namespace north::http {

namespace {

// Descriptors of the process's limit left to the rest of the host (lines,
// files, the history, MQTT) whatever the HTTP clients do.
constexpr int kSpareDescriptors = 256;
constexpr int kFewestConnections = 8;
// Connections accepted in one turn of the loop before the others are read.
constexpr int kAcceptBurst = 64;
constexpr std::size_t kReadChunk = 16 * 1024;
// After the process ran out of descriptors, accepting waits this long.
constexpr std::chrono::milliseconds kAcceptPause(100);

const char* status_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

// Caps the wanted count by what the descriptor limit leaves after the spare ones, with a floor of
// 8 on that room. A limit of 1024 leaves 768, so 1000 wanted becomes 768; a limit of 200 leaves
// -56 and gives 8.
int descriptor_bound(int wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return wanted;
  const long long room = static_cast<long long>(r.rlim_cur) - kSpareDescriptors;
  return static_cast<int>(std::min<long long>(wanted, std::max<long long>(kFewestConnections, room)));
}

}  // namespace

// One client connection, handled by the loop thread except while Busy, when an answering thread
// uses fd, request, keep and served. An fd of -1 marks it closed; the object stays in conns_ until
// run() erases it, so pointers held during a turn remain valid.
struct Intake::Conn {
  enum class State { Waiting, Busy, Closing };
  Conn(int f, const HttpLimits& lim, Clock::time_point now) : fd(f), scan(lim), since(now) {}

  int fd;
  State state = State::Waiting;
  std::string in;      // received and not yet handed on
  RequestScan scan;    // of the request at the start of `in`
  Clock::time_point since;       // waiting (or closing) since
  Clock::time_point first_byte;  // of the request being read
  bool started = false;          // a byte of that request has come
  bool continue_sent = false;
  std::size_t drained = 0;  // bytes dropped while closing
  int served = 0;
  // Between the intake and an answering thread.
  std::string request;
  bool keep = false;
};

Intake::Intake(const HttpLimits& limits)
    : lim_(limits), max_conns_(descriptor_bound(limits.max_connections)) {}

Intake::~Intake() { stop(); }

bool Intake::listen(const std::string& address, int port, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  const int g = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (g != 0) {
    err = ::gai_strerror(g);
    return false;
  }
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    ::freeaddrinfo(res);
    return false;
  }
  // SO_REUSEADDR only (a restart does not wait for old connections to time
  // out); not SO_REUSEPORT, which would let a second process take the port.
  int yes = 1, no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (res->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  const bool ok = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, lim_.backlog) == 0;
  ::freeaddrinfo(res);
  if (!ok) {
    err = std::strerror(errno);
    ::close(fd);
    return false;
  }
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // Read back from the socket because port 0 makes the system choose one.
  port_ = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  listen_fd_ = fd;
  return true;
}

void Intake::start(int threads, Answer answer) {
  // answer_ and wake_fd_ are set before the threads start, since those read them without a lock.
  answer_ = std::move(answer);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  running_ = true;
  for (int i = 0; i < threads; ++i) answering_.emplace_back([this] { answer_loop(); });
  intake_ = std::thread([this] { run(); });
}

// The exchange lets one call do the joins; a second call finds no connections and descriptors of
// -1. Sockets are closed after the joins because an answering thread may still be writing to one.
void Intake::stop() {
  if (running_.exchange(false)) {
    abort_ = true;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Set under the lock so that a thread between testing the condition and going to sleep
      // cannot miss the notification.
      stop_ = true;
    }
    cv_.notify_all();
    wake();
    intake_.join();
    for (std::thread& t : answering_) t.join();
    answering_.clear();
  }
  for (ConnPtr& c : conns_)
    if (c->fd >= 0) ::close(c->fd);
  conns_.clear();
  open_ = 0;
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

// The eventfd keeps a count, so a wake before poll() begins is not lost and several wakes are
// cleared by one read.
void Intake::wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void Intake::answer_loop() {
  for (;;) {
    Conn* c;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return stop_ || !ready_.empty(); });
      if (stop_) return;
      c = ready_.front();
      ready_.pop_front();
    }
    const bool last = c->served + 1 >= lim_.max_requests_per_connection;
    try {
      c->keep = answer_(c->fd, std::move(c->request), last) && !last;
    } catch (...) {
      c->keep = false;  // the library's own failure (out of memory): this connection ends
    }
    c->request.clear();
    ++c->served;
    {
      std::lock_guard<std::mutex> l(mu_);
      // After this push the loop may close the connection, so c is not touched again here.
      returned_.push_back(c);
    }
    wake();
  }
}

// A request's time runs from its first byte, so a client that trickles its bytes does not extend
// it. Busy has no deadline.
Intake::Clock::time_point Intake::deadline(const Conn& c) const {
  switch (c.state) {
    case Conn::State::Closing: return c.since + lim_.linger_time;
    case Conn::State::Waiting: return c.started ? c.first_byte + lim_.request_time : c.since + lim_.idle_time;
    case Conn::State::Busy: break;
  }
  return Clock::time_point::max();
}

void Intake::run() {
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  while (!stop_) {
    Clock::time_point now = Clock::now();
    take_back(now);
    expire(now);
    // Erased here, before polled is filled, so its pointers hold for the whole turn; accept_new()
    // may grow conns_, which moves the unique_ptrs but not the Conns.
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const ConnPtr& c) { return c->fd < 0; }),
                 conns_.end());

    fds.clear();
    polled.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    const bool accepting = now >= accept_again_;
    // poll() ignores a negative descriptor, so a pause in accepting keeps the listener's place at
    // index 1 and the connections start at 2.
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    Clock::time_point next = now + std::chrono::seconds(1);
    if (!accepting) next = std::min(next, accept_again_);
    for (const ConnPtr& c : conns_) {
      if (c->state == Conn::State::Busy) continue;
      fds.push_back({c->fd, POLLIN, 0});
      polled.push_back(c.get());
      next = std::min(next, deadline(*c));
    }
    // The cast rounds down, so the added 1 ms keeps a deadline 0.4 ms away from giving a wait of 0
    // and a busy loop.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
    if (rc < 0) continue;  // EINTR
    now = Clock::now();
    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    if (fds[1].revents & POLLIN) accept_new(now);
    // accept_new() may have closed one of these to make room, hence the fd test.
    for (std::size_t i = 0; i < polled.size(); ++i)
      if (fds[i + 2].revents && polled[i]->fd >= 0) on_readable(*polled[i], now);
  }
}

void Intake::take_back(Clock::time_point now) {
  std::deque<Conn*> back;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Swapped out so that mu_ is free below: advance() locks it again to queue a further request.
    back.swap(returned_);
  }
  for (Conn* c : back) {
    if (!c->keep) {
      close(*c);
      continue;
    }
    c->state = Conn::State::Waiting;
    c->since = now;
    c->scan.reset();
    c->continue_sent = false;
    c->started = !c->in.empty();  // the next request came with the last
    if (!c->started) c->in.shrink_to_fit();
    c->first_byte = now;
    // Bytes already in the buffer do not make poll() report the socket, so they are scanned now.
    if (c->started) advance(*c, now);
  }
}

void Intake::expire(Clock::time_point now) {
  for (const ConnPtr& c : conns_) {
    if (c->fd < 0 || c->state == Conn::State::Busy || now < deadline(*c)) continue;
    if (c->state == Conn::State::Waiting && c->started)
      refuse(*c, 408, "the request did not arrive whole within " +
                          std::to_string(lim_.request_time.count()) + " ms",
             now);
    else
      close(*c);
  }
}

Intake::Conn* Intake::victim() {
  // Connections already closing go first, then those waiting for a request,
  // the longest waiting first; one being answered is never closed.
  Conn* best = nullptr;
  for (const ConnPtr& c : conns_) {
    if (c->fd < 0 || c->state == Conn::State::Busy) continue;
    if (!best) {
      best = c.get();
      continue;
    }
    const bool closing = c->state == Conn::State::Closing, best_closing = best->state == Conn::State::Closing;
    if (closing != best_closing ? closing : c->since < best->since) best = c.get();
  }
  return best;
}

void Intake::accept_new(Clock::time_point now) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the rest of the host comes first; the
      // connections wait in the backlog meanwhile.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_again_ = now + kAcceptPause;
      return;
    }
    // open_ is compared rather than conns_.size(), which still counts connections closed in this
    // turn.
    if (open_ >= max_conns_) {
      Conn* v = victim();
      if (!v) {
        ::close(fd);
        continue;
      }
      close(*v);
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    conns_.push_back(std::make_unique<Conn>(fd, lim_, now));
    ++open_;
  }
}

// Takes one chunk per turn; what remains makes the next poll() return at once. An end of stream,
// or an error other than a read to be retried, closes the connection.
void Intake::on_readable(Conn& c, Clock::time_point now) {
  char buf[kReadChunk];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    close(c);
    return;
  }
  if (c.state == Conn::State::Closing) {
    c.drained += static_cast<std::size_t>(n);
    if (c.drained > lim_.linger_bytes) close(c);
    return;
  }
  if (!c.started) {
    c.started = true;
    c.first_byte = now;
  }
  c.in.append(buf, static_cast<std::size_t>(n));
  advance(c, now);
}

void Intake::advance(Conn& c, Clock::time_point now) {
  switch (c.scan.scan(c.in)) {
    case RequestScan::Verdict::More:
      if (c.scan.wants_continue() && !c.continue_sent) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        c.continue_sent = true;
      }
      return;
    case RequestScan::Verdict::Refused:
      refuse(c, c.scan.status(), c.scan.reason(), now);
      return;
    case RequestScan::Verdict::Ready:
      break;
  }
  c.request = c.scan.request(c.in);
  // Bytes after the request stay in the buffer, where take_back() finds them as the start of the
  // next one.
  c.in.erase(0, c.scan.length());
  // The state is set before the push, since an answering thread may take the connection straight
  // after.
  c.state = Conn::State::Busy;
  {
    std::lock_guard<std::mutex> l(mu_);
    ready_.push_back(&c);
  }
  cv_.notify_one();
}

// Sends the error and shuts only the writing side; on_readable() then drains what the client still
// sends, within linger_bytes and linger_time. Closing with unread bytes could make TCP reset the
// connection and lose the reply.
void Intake::refuse(Conn& c, int status, const std::string& reason, Clock::time_point now) {
  const std::string body = error_json(status, reason) + "\n";
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + status_phrase(status) +
                           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  // The send buffer is empty between answers: the few hundred bytes go at
  // once or not at all.
  (void)!::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c.fd, SHUT_WR);
  c.state = Conn::State::Closing;
  c.since = now;
  c.drained = 0;
  c.in.clear();
  c.in.shrink_to_fit();
}

// Marks the entry and leaves erasing it to run(), because callers still hold references. The early
// return keeps open_ from being lowered twice.
void Intake::close(Conn& c) {
  if (c.fd < 0) return;
  ::close(c.fd);
  c.fd = -1;
  --open_;
}

}  // namespace north::http
