#include "host/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {
// The wake-up descriptor's tag in the epoll set; lines are tagged with
// their own address.
char g_wake_tag;
}  // namespace

EventLoop::EventLoop() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    error_ = std::string("epoll: ") + std::strerror(errno);
    return;
  }
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    error_ = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &g_wake_tag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
    error_ = std::string("epoll: ") + std::strerror(errno);
}

EventLoop::~EventLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void EventLoop::AddLine(Line* line) {
  for (const Watched& w : lines_)
    if (w.line == line) return;
  lines_.push_back(Watched{line, -1, -1, false, true});
}

void EventLoop::RemoveLine(Line* line) {
  const auto it = std::find_if(lines_.begin(), lines_.end(),
                               [line](const Watched& w) { return w.line == line; });
  if (it == lines_.end()) return;
  if (it->fd >= 0) {
    const auto owner = fd_owner_.find(it->fd);
    if (owner != fd_owner_.end() && owner->second == line) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
      fd_owner_.erase(owner);
    }
  }
  lines_.erase(it);
}

void EventLoop::Wake() {
  const std::uint64_t one = 1;
  // Only async-signal-safe calls here.
  ssize_t r = ::write(wake_fd_, &one, sizeof one);
  (void)r;
}

void EventLoop::SyncDescriptors() {
  for (Watched& w : lines_) {
    const int fd = w.line->fd();
    // A line closed and opened again may have been given the same number:
    // the line's descriptor generation tells them apart.
    const long long opens = w.line->DescriptorGeneration();
    const bool out = w.line->WantsWrite();
    const bool in = w.line->WatchesInput();
    if (fd == w.fd && opens == w.opens && out == w.out) {
      if (in == w.in || fd < 0) continue;
      // Only whether its input is watched changed.
      epoll_event ev{};
      ev.events = out ? std::uint32_t{EPOLLOUT} : in ? std::uint32_t{EPOLLIN} : std::uint32_t{0};
      ev.data.ptr = w.line;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) w.in = in;
      continue;
    }
    w.opens = opens;
    w.out = out;
    w.in = in;
    if (w.fd >= 0) {
      // A descriptor that was closed has left the set by itself; its number
      // may since belong to another line, which then owns the entry.
      const auto owner = fd_owner_.find(w.fd);
      if (owner != fd_owner_.end() && owner->second == w.line) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.fd, nullptr);
        fd_owner_.erase(owner);
      }
    }
    w.fd = -1;
    if (fd < 0) continue;
    const auto owner = fd_owner_.find(fd);
    if (owner != fd_owner_.end()) {
      // The number was another line's, whose descriptor has been closed
      // and reused: that line no longer has it.
      for (Watched& o : lines_)
        if (o.line == owner->second && o.fd == fd) o.fd = -1;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    }
    epoll_event ev{};
    // While a connection is being made the line waits to be writable.
    ev.events = out ? std::uint32_t{EPOLLOUT} : in ? std::uint32_t{EPOLLIN} : std::uint32_t{0};
    ev.data.ptr = w.line;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0 &&
        !(errno == EEXIST && ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0))
      continue;
    fd_owner_[fd] = w.line;
    w.fd = fd;
  }
}

void EventLoop::RunOnce(Clock::time_point until) {
  Clock::time_point deadline = until;
  const Clock::time_point now = Clock::now();
  for (const Watched& w : lines_) deadline = std::min(deadline, w.line->Service(now));
  SyncDescriptors();

  int timeout_ms = -1;
  if (deadline != Clock::time_point::max()) {
    const auto left = deadline - Clock::now();
    // Rounded up, so the wait does not end just before the moment and spin.
    const long long ms =
        std::chrono::duration_cast<std::chrono::microseconds>(left).count() <= 0
            ? 0
            : (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000;
    timeout_ms = static_cast<int>(std::min<long long>(ms, INT_MAX));
  }
  epoll_event events[32];
  const int n = ::epoll_wait(epoll_fd_, events, 32, timeout_ms);
  ++wakeups_;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == &g_wake_tag) {
      std::uint64_t count = 0;
      ssize_t r = ::read(wake_fd_, &count, sizeof count);
      (void)r;
      continue;
    }
    Line* line = static_cast<Line*>(events[i].data.ptr);
    // Only lines still driven: one removed by an earlier handler is gone.
    const bool known = std::any_of(lines_.begin(), lines_.end(),
                                   [line](const Watched& w) { return w.line == line; });
    if (!known) continue;
    if (line->Connecting())
      line->OnWritable();
    else
      line->OnReadable();
  }
}
