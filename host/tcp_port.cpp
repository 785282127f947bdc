/*
 * Connects a socket to host_ and port_, either in one blocking call (open) or in steps for a
 * caller that must not wait (begin_open, then finish_open). In steps, a numeric address goes
 * straight to connect_from_next, while a name first passes through a Lookup thread and
 * connect_looked_up. The steps return 1 when the port is open, 0 while something is pending and -1
 * on failure, with the text in error_. After a 0 the caller waits on fd() and calls finish_open.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/port_impl.h"

namespace {
// Applies to each address in open, so a name with three silent addresses can block for 15 seconds.
constexpr int kConnectTimeoutMs = 5000;

void take_addresses(const addrinfo* res, std::vector<std::vector<unsigned char>>& addresses,
                    std::vector<int>& families) {
  for (const addrinfo* a = res; a; a = a->ai_next) {
    const auto* b = reinterpret_cast<const unsigned char*>(a->ai_addr);
    // The bytes are copied because freeaddrinfo releases the list afterwards. Both vectors grow
    // together, so one index serves address and family.
    addresses.emplace_back(b, b + a->ai_addrlen);
    families.push_back(a->ai_family);
  }
}
}  // namespace

// A name looked up on a thread of its own; the thread makes event_fd
// readable when the answer is in.
struct TcpPort::Lookup {
  // Guards the result fields below; event_fd is set before the thread starts and needs no lock.
  std::mutex mu;
  bool done = false;
  int gai = 0;
  std::vector<std::vector<unsigned char>> addresses;
  std::vector<int> families;
  int event_fd = -1;
  ~Lookup() {
    // The thread holds a shared_ptr to the job, so the descriptor cannot be closed before the
    // thread has written to it.
    if (event_fd >= 0) ::close(event_fd);
  }
};

// The descriptor to wait on changes with the stage: readable ends a look-up, writable ends a
// connect. Fetch it again after each step.
int TcpPort::fd() const { return waiting_lookup_ ? lookup_->event_fd : fd_; }

bool TcpPort::open(int) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res);
  if (gai != 0) {
    error_ = "cannot resolve " + host_ + ": " + ::gai_strerror(gai);
    return false;
  }
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, kConnectTimeoutMs);
      if (rc == 1) {
        // Writable means only that the connect has ended; SO_ERROR tells whether it succeeded.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        rc = soerr == 0 ? 0 : -1;
        errno = soerr;
      } else {
        if (rc == 0) errno = ETIMEDOUT;
        rc = -1;
      }
    }
    if (rc == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      ::freeaddrinfo(res);
      error_.clear();
      return true;
    }
    last = std::strerror(errno ? errno : ETIMEDOUT);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  error_ = "cannot connect to " + host_ + ":" + port_ + ": " + last;
  return false;
}

void TcpPort::close() {
  // A look-up under way goes on; the next attempt waits for it.
  waiting_lookup_ = false;
  // lookup_ is kept on purpose, so that repeated attempts during a slow look-up share one thread.
  connecting_ = false;
  read_threshold_ = 1;  // a new socket starts at 1
  FdPort::close();
}

bool TcpPort::set_read_threshold(std::size_t n) {
  const int want = n < 1 ? 1 : n > 65536 ? 65536 : static_cast<int>(n);
  if (fd_ < 0 || connecting_) return false;
  // Saves a system call when nothing changes. This relies on close() setting the field back to 1
  // for the next socket.
  if (want == read_threshold_) return true;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) != 0) return false;
  read_threshold_ = want;
  return true;
}

int TcpPort::begin_open(int) {
  close();
  addresses_.clear();
  families_.clear();
  next_ = 0;
  last_error_ = "no address";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A numeric address needs no name server.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res);
  if (gai == 0) {
    take_addresses(res, addresses_, families_);
    ::freeaddrinfo(res);
    return connect_from_next();
  }
  // EAI_NONAME is the answer to text that is not numeric, so that case goes on to a real look-up;
  // other errors are final.
  if (gai != EAI_NONAME) {
    error_ = "cannot resolve " + host_ + ": " + ::gai_strerror(gai);
    return -1;
  }
  // A name: looked up on a thread of its own, however long the name server
  // takes, while the caller goes on.
  if (!lookup_) {
    auto job = std::make_shared<Lookup>();
    job->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (job->event_fd < 0) {
      error_ = "cannot resolve " + host_ + ": " + std::strerror(errno);
      return -1;
    }
    try {
      // The thread is detached and may outlive the port, so it captures copies of the host and
      // port texts and shares the job instead of using this.
      std::thread([job, host = host_, port = port_] {
        addrinfo want{};
        want.ai_family = AF_UNSPEC;
        want.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int r = ::getaddrinfo(host.c_str(), port.c_str(), &want, &found);
        // Locked after getaddrinfo has returned, so a caller that checks done does not wait for
        // the name server.
        std::lock_guard<std::mutex> l(job->mu);
        job->gai = r;
        if (r == 0) {
          take_addresses(found, job->addresses, job->families);
          ::freeaddrinfo(found);
        }
        job->done = true;
        const std::uint64_t one = 1;
        ssize_t w = ::write(job->event_fd, &one, sizeof one);
        (void)w;
      }).detach();
    } catch (const std::system_error& e) {
      error_ = "cannot resolve " + host_ + ": " + e.what();
      return -1;
    }
    // Stored once the thread runs; after a failed start lookup_ stays empty and the next
    // begin_open tries again.
    lookup_ = std::move(job);
  }
  waiting_lookup_ = true;
  {
    // A look-up left from an earlier attempt may be done already. The lock must be released before
    // connect_looked_up, which takes the same mutex.
    std::lock_guard<std::mutex> l(lookup_->mu);
    if (!lookup_->done) return 0;
  }
  return connect_looked_up();
}

int TcpPort::connect_looked_up() {
  // Moving the job out empties lookup_, so the next begin_open resolves the name afresh.
  const std::shared_ptr<Lookup> job = std::move(lookup_);
  waiting_lookup_ = false;
  int gai = 0;
  {
    std::lock_guard<std::mutex> l(job->mu);
    gai = job->gai;
    addresses_ = job->addresses;
    families_ = job->families;
  }
  next_ = 0;
  if (gai != 0) {
    error_ = "cannot resolve " + host_ + ": " + ::gai_strerror(gai);
    return -1;
  }
  return connect_from_next();
}

int TcpPort::connect_from_next() {
  while (next_ < addresses_.size()) {
    const std::vector<unsigned char>& addr = addresses_[next_];
    const int family = families_[next_];
    // Advanced before the attempt, so that a later failure seen in finish_open resumes with the
    // following address.
    ++next_;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error_ = std::strerror(errno);
      continue;
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(addr.data()),
                             static_cast<socklen_t>(addr.size()));
    if (rc == 0 || errno == EINPROGRESS) {
      fd_ = fd;
      connecting_ = rc != 0;
      if (rc == 0) return finish_open();
      return 0;
    }
    last_error_ = std::strerror(errno);
    ::close(fd);
  }
  error_ = "cannot connect to " + host_ + ":" + port_ + ": " + last_error_;
  return -1;
}

int TcpPort::finish_open() {
  if (waiting_lookup_) {
    {
      std::lock_guard<std::mutex> l(lookup_->mu);
      if (!lookup_->done) return 0;
    }
    return connect_looked_up();
  }
  if (fd_ < 0) {
    error_ = "cannot connect to " + host_ + ":" + port_ + ": " + last_error_;
    return -1;
  }
  // SO_ERROR also reads 0 while a connect is still pending, so call this only once fd() is
  // writable. If the first of two addresses refuses, the second is started and 0 comes back, now
  // with a new socket in fd().
  if (connecting_) {
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) {
      last_error_ = std::strerror(soerr);
      FdPort::close();
      connecting_ = false;
      return connect_from_next();
    }
    connecting_ = false;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  error_.clear();
  return 1;
}
