#pragma once
// Saves history rows on a thread of its own, so a slow, locked or full
// database never holds up polling. Rows wait in a bounded queue until they
// are committed; rows that could not be written stay queued and are tried
// again; only when the queue is full is the oldest waiting row dropped
// (counted and reported). The poller learns which rows were committed, and
// under which id, from take_news().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "site/storage/history_db.h"

namespace site {

class HistoryWriter {
 public:
  struct Settings {
    std::size_t capacity = 1024;  // rows that may wait (about 1.7 MB)
    std::size_t batch = 32;       // rows per transaction at most
    long long keep_days = 0;      // retention; 0 keeps every row
    std::chrono::milliseconds retry{1000};        // after a failed write
    std::chrono::milliseconds busy{1000};         // wait for another connection's lock
    std::chrono::milliseconds flush_limit{3000};  // at stop, for the rows still waiting
    std::chrono::seconds retention_every{3600};
  };

  // What happened to one row handed to submit().
  struct Outcome {
    long long data_id = 0;
    std::size_t size = 0;
    long long row = -1;    // its id once committed
    bool dropped = false;  // pushed out of a full queue, or not saved by stop()
  };
  struct News {
    std::vector<Outcome> outcomes;   // in the order the rows were submitted
    std::vector<std::string> notes;  // one-line messages for people
  };
  struct Counts {
    long long saved = 0;
    long long dropped = 0;
    long long failed_writes = 0;  // transactions that failed (and were retried)
    long long waiting = 0;
    long long expired = 0;  // rows deleted by retention
  };

  // Takes over an open database and starts the thread.
  HistoryWriter(std::unique_ptr<HistoryDb> db, const Settings& settings);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Queues one row. Never waits for the database.
  void submit(std::time_t when, long long data_id, const unsigned char* data, std::size_t n);
  // Outcomes and messages since the last call.
  News take_news();
  Counts counts() const;
  // Writes what still waits (for at most flush_limit), stops the thread and
  // closes the database; rows left unsaved are reported as dropped.
  void stop();

 private:
  struct Item {
    std::time_t when;
    long long data_id;
    std::string record;
  };
  void run();
  void expire_old_rows();

  std::unique_ptr<HistoryDb> db_;
  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::size_t in_flight_ = 0;  // front rows being written now; never dropped
  bool stopping_ = false;
  bool failing_ = false;
  bool dropping_ = false;
  News news_;
  Counts counts_;
  std::chrono::steady_clock::time_point next_expiry_{};
  std::thread thread_;
};

}  // namespace site
