/*
 * Feeds cpp-httplib a request from memory and sends its answer to the socket without blocking in
 * send(). read() hands out in_ piece by piece, and write() goes through wait_writable(), which
 * polls for room and gives up on time, error or abort. Once broken_ is set, later waits and writes
 * fail at once. The abort flag is held by reference and must outlive the stream.
 */
#include "north/http/request_stream.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace north::http {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for room looks at the abort flag.
constexpr int kSliceMs = 100;

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // On failure ip and port keep the caller's values.
  if (rc != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), n, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(serv);
}

}  // namespace

RequestStream::RequestStream(int fd, std::string request, std::chrono::milliseconds write_time,
                             const std::atomic<bool>& abort)
    : fd_(fd), in_(std::move(request)), write_time_(write_time), abort_(abort) {}

ssize_t RequestStream::read(char* ptr, size_t size) {
  const std::size_t n = std::min(size, in_.size() - at_);
  std::memcpy(ptr, in_.data() + at_, n);
  at_ += n;
  return static_cast<ssize_t>(n);
}

bool RequestStream::wait_writable() const {
  if (broken_) return false;
  // The time starts anew with each wait, so it bounds one stall and not the whole answer.
  const auto until = Clock::now() + write_time_;
  for (;;) {
    if (abort_) break;
    pollfd p{fd_, POLLOUT, 0};
    const int rc = ::poll(&p, 1, kSliceMs);
    if (rc > 0) {
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      if (p.revents & POLLOUT) return true;
    } else if (rc < 0 && errno != EINTR) {
      break;
    }
    if (Clock::now() >= until) break;
  }
  broken_ = true;
  return false;
}

bool RequestStream::is_writable() const { return wait_writable(); }

ssize_t RequestStream::write(const char* ptr, size_t size) {
  for (;;) {
    if (!wait_writable()) return -1;
    // May take fewer than size bytes and return that count; if the room is gone again, the loop
    // waits once more.
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      broken_ = true;
      return -1;
    }
  }
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  address_of(fd_, true, ip, port);
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  address_of(fd_, false, ip, port);
}

}  // namespace north::http
