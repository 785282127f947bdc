/*
 * Rows enter a queue under mu_ and leave it on one worker thread, which writes the front rows in
 * batches with the mutex released and pops them only after the write succeeds. Outcomes and
 * messages pile up in news_ until the caller collects them. After construction db_ is used by the
 * worker alone and needs no lock, while the queue, news, counts and flags are guarded by mu_.
 * Stopping sets a flag, wakes the worker and joins it; the worker itself makes the last writes and
 * closes the database.
 */
#include "site/storage/history_writer.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace site {

namespace {
using Clock = std::chrono::steady_clock;
// While stopping, a failed write is tried again sooner.
constexpr std::chrono::milliseconds kStopRetry{200};
// A failed retention pass is tried again this much later.
constexpr std::chrono::seconds kExpiryRetry{60};
constexpr int kExpiryBatch = 500;
}  // namespace

HistoryWriter::HistoryWriter(std::unique_ptr<HistoryDb> db, const Settings& settings)
    : db_(std::move(db)), settings_(settings) {
  db_->set_busy_timeout(static_cast<int>(settings_.busy.count()));
  // The thread takes no signals: Ctrl-C, SIGTERM and SIGHUP reach the
  // polling thread, whose waits they cut short.
  sigset_t all, old;
  // A new thread inherits the signal mask of its creator, so everything is blocked before the
  // start and the caller's own mask is put back after it.
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

HistoryWriter::~HistoryWriter() { stop(); }

void HistoryWriter::submit(std::time_t when, long long data_id, const unsigned char* data,
                           std::size_t n) {
  Item item{when, data_id, std::string(reinterpret_cast<const char*>(data), n)};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!thread_.joinable() && stopping_) {
      // Stopped: nothing will write it.
      news_.outcomes.push_back({data_id, n, -1, true});
      ++counts_.dropped;
      return;
    }
    // When every queued row is in flight, none can be dropped and the queue grows past its
    // capacity: with capacity 32 and 32 rows being written, the next row makes 33, and the one
    // after that pushes out index 32.
    if (queue_.size() >= settings_.capacity && queue_.size() > in_flight_) {
      // The oldest row that is not being written right now makes room.
      const auto oldest = queue_.begin() + static_cast<std::ptrdiff_t>(in_flight_);
      news_.outcomes.push_back({oldest->data_id, oldest->record.size(), -1, true});
      queue_.erase(oldest);
      ++counts_.dropped;
      if (!dropping_) {
        news_.notes.push_back("history: " + std::to_string(settings_.capacity) +
                              " rows are waiting to be saved; dropping the oldest ones");
        dropping_ = true;
      }
    }
    queue_.push_back(std::move(item));
  }
  wake_.notify_one();
}

HistoryWriter::News HistoryWriter::take_news() {
  std::lock_guard<std::mutex> lk(mu_);
  News out;
  // The swap leaves news_ empty, so each outcome is handed out once.
  std::swap(out, news_);
  return out;
}

HistoryWriter::Counts HistoryWriter::counts() const {
  std::lock_guard<std::mutex> lk(mu_);
  Counts c = counts_;
  c.waiting = static_cast<long long>(queue_.size());
  return c;
}

void HistoryWriter::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void HistoryWriter::expire_old_rows() {
  const long long cutoff = static_cast<long long>(std::time(nullptr)) - settings_.keep_days * 86400;
  long long deleted = 0;
  bool ok = true;
  // Each delete runs without the mutex, so submit() is not held up, and a stop is noticed between
  // batches. With 1200 old rows the calls delete 500, 500 and 200, and the short batch ends the
  // loop.
  for (;;) {
    const long long n = db_->delete_before(cutoff, kExpiryBatch);
    if (n < 0) {
      ok = false;
      break;
    }
    deleted += n;
    if (n < kExpiryBatch) break;
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) break;
  }
  std::lock_guard<std::mutex> lk(mu_);
  counts_.expired += deleted;
  if (ok) {
    next_expiry_ = Clock::now() + settings_.retention_every;
  } else {
    news_.notes.push_back(db_->error() + " (trying again in a minute)");
    next_expiry_ = Clock::now() + kExpiryRetry;
  }
}

void HistoryWriter::run() {
  std::unique_lock<std::mutex> lk(mu_);
  Clock::time_point retry_at = Clock::now();
  Clock::time_point deadline{};
  bool deadline_set = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (stopping_) {
      if (!deadline_set) {
        deadline = now + settings_.flush_limit;
        deadline_set = true;
        // A longer retry wait left from before the stop is cut short, so it does not use up the
        // flush limit.
        retry_at = std::min(retry_at, now + kStopRetry);
      }
      if (queue_.empty() || now >= deadline) break;
    }
    if (settings_.keep_days > 0 && !stopping_ && now >= next_expiry_) {
      // expire_old_rows() locks mu_ itself, and the mutex is not recursive. The state may have
      // changed meanwhile, so the loop then starts over.
      lk.unlock();
      expire_old_rows();
      lk.lock();
      continue;
    }
    if (queue_.empty() || now < retry_at) {
      Clock::time_point until = queue_.empty() ? now + std::chrono::hours(1) : retry_at;
      if (settings_.keep_days > 0 && !stopping_) until = std::min(until, next_expiry_);
      if (stopping_) until = std::min(until, deadline);
      // An early or spurious wakeup does no harm, because the loop checks its conditions again.
      wake_.wait_until(lk, until);
      continue;
    }
    const std::size_t k = std::min(queue_.size(), std::max<std::size_t>(1, settings_.batch));
    std::vector<HistoryDb::NewRow> rows(k);
    for (std::size_t i = 0; i < k; ++i) rows[i] = {queue_[i].when, queue_[i].data_id, queue_[i].record};
    // Set before the lock is released: submit() then drops only behind these k rows, and the pops
    // below remove just the rows that were written.
    in_flight_ = k;
    lk.unlock();
    std::vector<long long> ids;
    const bool ok = db_->add_all(rows, ids);
    const std::string err = ok ? std::string() : db_->error();
    lk.lock();
    in_flight_ = 0;
    if (ok) {
      for (std::size_t i = 0; i < k; ++i) {
        news_.outcomes.push_back({queue_.front().data_id, queue_.front().record.size(), ids[i], false});
        queue_.pop_front();
      }
      counts_.saved += static_cast<long long>(k);
      if (failing_) {
        news_.notes.push_back("history: saving again (" + std::to_string(counts_.failed_writes) +
                              " failed attempts so far, " + std::to_string(queue_.size()) +
                              " rows still waiting)");
        failing_ = false;
      }
      dropping_ = false;
    } else {
      ++counts_.failed_writes;
      if (!failing_) {
        news_.notes.push_back(err + "; keeping up to " + std::to_string(settings_.capacity) +
                              " rows in memory and trying again");
        failing_ = true;
      }
      retry_at = Clock::now() + (stopping_ ? kStopRetry : settings_.retry);
    }
  }
  const std::size_t left = queue_.size();
  // Rows are left here only when the deadline passed before the queue was empty.
  for (const Item& item : queue_) news_.outcomes.push_back({item.data_id, item.record.size(), -1, true});
  counts_.dropped += static_cast<long long>(left);
  queue_.clear();
  if (left > 0)
    news_.notes.push_back("history: " + std::to_string(left) +
                          " rows could not be saved before the host stopped");
  lk.unlock();
  db_->close();
}

}  // namespace site
