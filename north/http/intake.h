#pragma once
// The HTTP server's intake: it listens, accepts the connections and reads
// each request whole on one thread of its own (poll over every waiting
// connection), holding each to HttpLimits, and only then hands the request
// to a thread that answers. A client that sends slowly, or not at all,
// costs a descriptor and a bounded buffer until its time is up, never an
// answering thread; the number of connections is bounded, and when one
// more arrives the one that has waited longest is closed to make room.
//
// Requests it refuses itself (head or body too large or too slow, framing
// it cannot trust) are answered in JSON like the server's other errors,
// then the connection is closed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "north/http/limits.h"
#include "north/http/request_scan.h"

namespace north::http {

class Intake {
 public:
  // Answers one request on an answering thread: the connection's socket,
  // the request as RequestScan hands it on, and whether it is the
  // connection's last. True to keep the connection for another request.
  using Answer = std::function<bool(int fd, std::string request, bool last)>;

  explicit Intake(const HttpLimits& limits);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Listens on a numeric IPv4 or IPv6 address (IPv6 ones take IPv4 too);
  // port 0 takes any free port. False with the system's reason.
  bool listen(const std::string& address, int port, std::string& err);
  int port() const { return port_; }
  int listen_fd() const { return listen_fd_; }

  // Starts the intake's thread and `threads` answering threads.
  void start(int threads, Answer answer);
  // Ends the writes in progress, closes every connection and joins the
  // threads (an answer still being made by a route is waited for).
  void stop();
  // Set by stop(): writes of answers in progress give up.
  const std::atomic<bool>& aborting() const { return abort_; }

  // The bound in force (limits.max_connections, lowered to fit the
  // process's descriptor limit).
  int max_connections() const { return max_conns_; }
  // Connections open now.
  int open_connections() const { return open_; }

 private:
  struct Conn;
  using ConnPtr = std::unique_ptr<Conn>;
  using Clock = std::chrono::steady_clock;

  void run();
  void answer_loop();
  void accept_new(Clock::time_point now);
  void take_back(Clock::time_point now);
  void expire(Clock::time_point now);
  void on_readable(Conn& c, Clock::time_point now);
  void advance(Conn& c, Clock::time_point now);
  void refuse(Conn& c, int status, const std::string& reason, Clock::time_point now);
  void close(Conn& c);
  Conn* victim();
  Clock::time_point deadline(const Conn& c) const;
  void wake();

  HttpLimits lim_;
  int max_conns_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  Answer answer_;

  std::vector<ConnPtr> conns_;  // every open connection; the intake's thread only
  std::atomic<int> open_{0};
  Clock::time_point accept_again_{};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn*> ready_;     // requests read whole, for the answering threads
  std::deque<Conn*> returned_;  // answered, back to the intake
  std::atomic<bool> stop_{false};

  std::atomic<bool> abort_{false};
  std::atomic<bool> running_{false};
  std::thread intake_;
  std::vector<std::thread> answering_;
};

}  // namespace north::http
