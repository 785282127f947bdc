#pragma once
// Remote controls asked for by outputs on other threads (HTTP, MQTT) and
// carried out by the thread that drives the lines: one control at a time per
// line, sent only while nothing is in flight on the device's line and the
// device is between rounds, as a single-device run carries out its --control.
//
// A control ends when the unit answered or its answer time-out ran out;
// the result is what DeviceIoControl returned for the request, its 4-byte
// output when there was one, and whether the unit acknowledged it (the
// device's control_result read back after the control).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock_text.h"

namespace site {

struct ControlAsk {
  std::string device;   // the device's name in the site
  int code = 0;         // the control code (300, 310, 320, ...)
  std::string input;    // raw input bytes, as --control takes them
  std::string origin;   // who asked, for the log: "http 127.0.0.1:53422", "mqtt"
};

enum class ControlStatus {
  Done,           // sent (or refused by the device) and ended
  UnknownDevice,  // no device of that name in the site
  Busy,           // too many controls waiting
  TimedOut,       // the asker stopped waiting before the control ran or ended
  Stopped,        // the host stopped (or the site was replaced) first
};

// "done", "unknown device", "busy", "timed out", "stopped".
const char* control_status_name(ControlStatus s);

struct ControlOutcome {
  ControlStatus status = ControlStatus::Stopped;
  int result = -1;          // DeviceIoControl's return value
  bool has_output = false;  // the control wrote its 4-byte output
  long long output = 0;     // that output as a signed 32-bit number
  bool acknowledged = false;  // the unit answered the control
  std::string error;        // a one-line reason when not Done, or the device threw
};

class ControlDesk {
 public:
  explicit ControlDesk(std::size_t max_waiting = 16);

  // Any thread: queues ask and waits up to `wait` for its outcome. An ask
  // that has not been sent when the wait runs out is withdrawn (nothing is
  // sent); one already sent is reported TimedOut but still ends on the line.
  ControlOutcome run(const ControlAsk& ask, std::chrono::milliseconds wait);

  // --- the driving thread ---
  struct Job {
    ControlAsk ask;
    ControlOutcome outcome;
    bool sent = false;       // DeviceIoControl was called
    bool finished = false;
    bool withdrawn = false;  // the asker gave up before it was sent
  };
  using JobPtr = std::shared_ptr<Job>;
  // Set whenever a job is waiting; cheap to look at on every turn.
  bool has_waiting() const;
  // The waiting jobs, oldest first (withdrawn ones are dropped here).
  std::deque<JobPtr> take_waiting();
  // Puts jobs that could not run yet back at the front, in their order.
  void put_back(std::deque<JobPtr> jobs);
  // The job is about to be sent: false when its asker withdrew it (then it
  // must not be sent).
  bool begin(const JobPtr& job);
  // Ends a job (its outcome filled in) and wakes its asker.
  void finish(const JobPtr& job);
  // Ends every waiting job with Stopped, answers every asker still waiting
  // (a control already sent included: it still ends on the line) and
  // refuses new ones until reopen().
  void close();
  void reopen();
  // Called by the driving thread when it wants to be woken for a new job.
  void set_waker(std::function<void()> wake);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<JobPtr> waiting_;
  std::size_t max_waiting_;
  bool closed_ = false;
  unsigned long closes_ = 0;  // how many times close() was called
  std::function<void()> wake_;
};

}  // namespace site
