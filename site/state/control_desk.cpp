/*
 * Passes controls from asking threads to the one thread that drives the lines, and passes the
 * outcomes back. run() queues a shared job, calls the waker and sleeps; the driving thread takes
 * the jobs, calls begin() just before sending, fills in the outcome and calls finish(), which
 * wakes the sleeper. The job flags and the queue change only under one mutex, which settles
 * whether a job was sent before its asker gave up.
 */
#include "site/state/control_desk.h"

namespace site {

const char* control_status_name(ControlStatus s) {
  switch (s) {
    case ControlStatus::Done: return "done";
    case ControlStatus::UnknownDevice: return "unknown device";
    case ControlStatus::Busy: return "busy";
    case ControlStatus::TimedOut: return "timed out";
    case ControlStatus::Stopped: return "stopped";
  }
  return "stopped";
}

ControlDesk::ControlDesk(std::size_t max_waiting) : max_waiting_(max_waiting) {}

ControlOutcome ControlDesk::run(const ControlAsk& ask, std::chrono::milliseconds wait) {
  // Shared ownership keeps the job alive for the driving thread after this asker has timed out and
  // returned.
  auto job = std::make_shared<Job>();
  job->ask = ask;
  std::function<void()> wake;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) {
      ControlOutcome o;
      o.status = ControlStatus::Stopped;
      o.error = "the host is not running a site";
      return o;
    }
    if (waiting_.size() >= max_waiting_) {
      ControlOutcome o;
      o.status = ControlStatus::Busy;
      o.error = std::to_string(waiting_.size()) + " controls are waiting already";
      return o;
    }
    waiting_.push_back(job);
    // Copied under the lock but called after it is released, so the waker may itself call into the
    // desk; mu_ is not recursive.
    wake = wake_;
  }
  if (wake) wake();
  std::unique_lock<std::mutex> l(mu_);
  // close() answers every asker at once, a control already sent too: the
  // driving thread that would end it may be the one stopping the outputs
  // this asker is part of, and must never wait for it.
  const unsigned long closes = closes_;
  // All askers share one condition variable, so each wake-up rechecks this job's own flag. The
  // close count is compared instead of closed_, which a quick reopen() could have cleared before
  // the asker wakes.
  cv_.wait_for(l, wait, [&] { return job->finished || closes_ != closes; });
  // Checked first, so an outcome that arrives together with the time-out or a close() is still
  // delivered.
  if (job->finished) return job->outcome;
  if (closes_ != closes) {
    job->withdrawn = true;
    ControlOutcome o;
    o.status = ControlStatus::Stopped;
    o.error = job->sent ? "the site was stopped or reloaded while the control was under way"
                        : "the site was stopped or reloaded before the control was sent";
    return o;
  }
  ControlOutcome o;
  o.status = ControlStatus::TimedOut;
  if (!job->sent) {
    job->withdrawn = true;
    o.error = "the control could not be sent within " + std::to_string(wait.count()) +
              " ms; nothing was sent";
  } else {
    o.error = "the control was sent but did not end within " + std::to_string(wait.count()) +
              " ms";
  }
  return o;
}

bool ControlDesk::has_waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return !waiting_.empty();
}

std::deque<ControlDesk::JobPtr> ControlDesk::take_waiting() {
  std::lock_guard<std::mutex> l(mu_);
  std::deque<JobPtr> out;
  for (auto& j : waiting_)
    if (!j->withdrawn) out.push_back(j);
  waiting_.clear();
  return out;
}

void ControlDesk::put_back(std::deque<JobPtr> jobs) {
  std::lock_guard<std::mutex> l(mu_);
  // Taking from the back and pushing to the front keeps the order: A, B put back before a waiting
  // C gives A, B, C.
  while (!jobs.empty()) {
    if (!jobs.back()->withdrawn) waiting_.push_front(jobs.back());
    jobs.pop_back();
  }
}

bool ControlDesk::begin(const JobPtr& job) {
  // Testing withdrawn and setting sent under one lock decides the race with a run() that times
  // out: either it withdraws the job first and this returns false, or it finds sent set and
  // reports the control as sent.
  std::lock_guard<std::mutex> l(mu_);
  if (job->withdrawn) return false;
  job->sent = true;
  return true;
}

void ControlDesk::finish(const JobPtr& job) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The outcome must be complete before this call, because run() copies it as soon as it sees
    // the flag.
    job->finished = true;
  }
  cv_.notify_all();
}

void ControlDesk::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    ++closes_;
    // This reaches only jobs still queued; askers whose jobs were already taken are released by
    // the changed closes_.
    for (auto& j : waiting_) {
      j->outcome.status = ControlStatus::Stopped;
      j->outcome.error = "the host stopped before the control was sent";
      j->finished = true;
    }
    waiting_.clear();
  }
  cv_.notify_all();
}

void ControlDesk::reopen() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = false;
}

void ControlDesk::set_waker(std::function<void()> wake) {
  std::lock_guard<std::mutex> l(mu_);
  wake_ = std::move(wake);
}

}  // namespace site
