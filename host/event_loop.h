#pragma once
// One thread drives every line: it waits once (epoll) on all their ports and
// sleeps until a byte arrives, the earliest moment a line asked to be
// serviced at (an answer deadline, the next second of the wall clock for a
// closed gate, a reopen time) or a deadline of the caller's. There is no
// fixed-interval wake-up.
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/line.h"
#include "host/smd_api.h"

class SMD_API EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False (with error()) when the wait could not be set up.
  bool ok() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Lines to drive; a line must be removed before it is destroyed.
  void AddLine(Line* line);
  void RemoveLine(Line* line);

  // One turn: services every line, waits for input, the lines' next
  // moments, `until` or Wake(), then hands input to its lines. Returns after
  // that one wait.
  void RunOnce(Clock::time_point until = Clock::time_point::max());
  // Cuts the current (or next) wait short. Safe from another thread and
  // from a signal handler.
  void Wake();

  // Times the wait returned, for checks that the loop sleeps.
  long long Wakeups() const { return wakeups_; }

 private:
  // Keeps the epoll set in step with the lines' descriptors, which change
  // when a line is reopened.
  void SyncDescriptors();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::string error_;
  struct Watched {
    Line* line;
    int fd;  // registered descriptor, -1 when none
    long long opens;  // the line's descriptor generation when it was registered
    bool out;         // registered for writability (a connection being made)
    bool in;          // registered for input (not while the line holds it off)
  };
  std::vector<Watched> lines_;
  std::unordered_map<int, Line*> fd_owner_;
  long long wakeups_ = 0;
};
