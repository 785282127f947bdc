/*
 * Carries messages to the broker with one thread driving libmosquitto and callers on other threads
 * feeding a queue. publish() queues a message and calls pump(), which moves what it can from
 * queue_ to in_flight_; each confirmation takes an entry out and pumps again. run() makes the
 * connection, turns the network loop and, on a break, calls went_down() to refill the queue. mu_
 * guards the queue, in_flight_ and the connection and stop flags; the text of the last error
 * belongs to the client's thread. start() comes first, and stop() joins the thread before the
 * libmosquitto client is destroyed.
 */
#include "north/mqtt/client.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace north {
namespace mqtt {

namespace {

// Messages handed to libmosquitto at once; the rest waits in our queue,
// where the drop rules apply.
constexpr std::size_t kMaxInFlight = 64;

void lib_init() {
  // Several clients may start at once; call_once makes the others wait until the library is
  // initialised.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// An encrypted private key is refused rather than asked for on a terminal
// the service does not have.
int no_key_password(char*, int, int, void*) { return 0; }

// libmosquitto's texts end with a full stop; ours go on after them.
std::string reason_text(std::string s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

// queue_ takes its size from s_, not from the moved-from s; this relies on s_ being declared
// before queue_ in the class.
Client::Client(ClientSettings s, Log log)
    : s_(std::move(s)), log_(std::move(log)), queue_(s_.queue_size) {
  counts_.queue = queue_.counts();
}

// Destroying a std::thread that is still joinable ends the process, so a client nobody stopped is
// stopped here with no last messages and no time to drain. After an earlier stop() the second
// destroy_client() finds a null mosq_ and does nothing.
Client::~Client() {
  if (thread_.joinable()) stop({}, std::chrono::milliseconds(0));
  destroy_client();
}

std::string Client::where() const {
  return s_.host + ":" + std::to_string(s_.port);
}

// Runs only while connected_ is false or before the thread exists, since it replaces mosq_, which
// pump() uses whenever connected_ is true. After a failure a half-configured client may remain in
// mosq_; the next call or destroy_client() frees it.
bool Client::make_client(std::string& err) {
  destroy_client();
  mosq_ = mosquitto_new(s_.client_id.c_str(), true, this);
  if (!mosq_) {
    err = "cannot make an MQTT client: " + std::string(std::strerror(errno));
    return false;
  }
  // Tells the library that publish calls come from other threads than the one that runs its loop.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, &Client::on_connect_cb);
  mosquitto_disconnect_callback_set(mosq_, &Client::on_disconnect_cb);
  mosquitto_publish_callback_set(mosq_, &Client::on_publish_cb);
  mosquitto_log_callback_set(mosq_, &Client::on_log_cb);
  // The will travels in the CONNECT packet, so it has to be set before any connection attempt.
  int rc = mosquitto_will_set(mosq_, s_.will.topic.c_str(), static_cast<int>(s_.will.payload.size()),
                              s_.will.payload.data(), s_.will.qos, s_.will.retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    err = "last will on " + s_.will.topic + ": " + mosquitto_strerror(rc);
    return false;
  }
  // A password is passed on only together with a user name; nullptr means no password at all,
  // which is not the same as an empty one.
  if (!s_.username.empty()) {
    rc = mosquitto_username_pw_set(mosq_, s_.username.c_str(),
                                   s_.has_password ? s_.password.c_str() : nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      err = std::string("user name: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (s_.tls) {
    rc = mosquitto_tls_set(mosq_, s_.ca_file.c_str(), nullptr,
                           s_.cert_file.empty() ? nullptr : s_.cert_file.c_str(),
                           s_.key_file.empty() ? nullptr : s_.key_file.c_str(), &no_key_password);
    if (rc != MOSQ_ERR_SUCCESS) {
      err = "TLS files (" + s_.ca_file + (s_.cert_file.empty() ? "" : ", " + s_.cert_file) +
            "): " + mosquitto_strerror(rc);
      return false;
    }
  }
  return true;
}

void Client::destroy_client() {
  if (mosq_) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

// The client is made on the caller's thread so that refused settings come back in err; failures to
// connect happen later on the client's thread and reach only the log.
bool Client::start(std::string& err) {
  lib_init();
  if (!make_client(err)) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void Client::publish(Message m, bool ahead) {
  bool tell_full = false;
  std::size_t queued = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Comparing the drop count before and after catches both cases: an older message that made
    // room, and the newcomer itself being dropped.
    const std::uint64_t before = queue_.counts().dropped();
    if (ahead) queue_.push_front(std::move(m));
    else queue_.push(std::move(m));
    if (queue_.counts().dropped() != before && !full_told_) {
      full_told_ = true;
      tell_full = true;
      queued = queue_.size();
    }
  }
  if (tell_full)
    log_("mqtt: the queue is full (" + std::to_string(queued) +
         " messages): dropping the oldest state messages first, alarm changes last");
  // pump() locks mu_ itself, and a std::mutex cannot be locked twice by one thread, so the block
  // above has to end first.
  pump();
}

void Client::pump() {
  std::lock_guard<std::mutex> l(mu_);
  Message m;
  while (connected_ && in_flight_.size() < kMaxInFlight && queue_.pop(m)) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                     m.payload.data(), m.qos, m.retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      // pop() has just freed this place and mu_ is still held, so putting the message back drops
      // nothing; a later pump() tries it again.
      queue_.push_front(std::move(m));
      break;
    }
    // Stored before mu_ is released: a confirmation arriving at once on the client's thread waits
    // for the lock and then finds its entry.
    in_flight_[mid] = InFlight{handed_++, std::move(m)};
  }
  counts_.queue = queue_.counts();
}

bool Client::connected() const {
  std::lock_guard<std::mutex> l(mu_);
  return connected_;
}

ClientCounts Client::counts() const {
  std::lock_guard<std::mutex> l(mu_);
  ClientCounts c = counts_;
  c.queue = queue_.counts();
  return c;
}

void Client::on_connect_cb(struct mosquitto*, void* obj, int rc) {
  Client* c = static_cast<Client*>(obj);
  if (rc != 0) {
    c->last_error_ =
        "the broker refused the connection: " + reason_text(mosquitto_connack_string(rc));
    // In MQTT 3.1.1, code 4 is a bad user name or password and code 5 is not authorised.
    if (rc == 4 || rc == 5) c->last_error_ += " (check \"username\" and \"password_file\")";
    return;
  }
  {
    std::lock_guard<std::mutex> l(c->mu_);
    c->connected_ = true;
    ++c->counts_.connects;
  }
  if (!c->ever_connected_) {
    c->log_("mqtt: connected to " + c->where() + " as " + c->s_.client_id);
  } else {
    const QueueCounts now = c->counts().queue;
    const QueueCounts& was = c->counts_at_down_;
    std::string msg = "mqtt: connected to " + c->where() + " again after " +
                      std::to_string(c->failed_attempts_ + 1) + " attempt(s)";
    // The counters only grow, so the difference cannot wrap: 12 dropped at the break and 20 now
    // give 8.
    const std::uint64_t dropped = now.dropped() - was.dropped();
    msg += "; while it was away " + std::to_string(dropped) + " message(s) were dropped (" +
           std::to_string(now.dropped_state - was.dropped_state) + " state, " +
           std::to_string(now.dropped_retained - was.dropped_retained) + " other retained, " +
           std::to_string(now.dropped_alarm - was.dropped_alarm) + " alarm changes) and " +
           std::to_string(now.replaced - was.replaced) + " state(s) replaced by newer ones; " +
           std::to_string(now.queued) + " waiting";
    c->log_(msg);
  }
  c->ever_connected_ = true;
  c->told_reason_.clear();
  c->last_error_.clear();
  c->failed_attempts_ = 0;
  {
    std::lock_guard<std::mutex> l(c->mu_);
    c->full_told_ = false;
  }
  if (c->on_connect_) c->on_connect_();
  c->pump();
}

void Client::on_disconnect_cb(struct mosquitto*, void* obj, int rc) {
  Client* c = static_cast<Client*>(obj);
  // A text already held, such as the refusal from on_connect_cb, says more than the bare code and
  // is kept.
  if (rc != 0 && c->last_error_.empty()) c->last_error_ = mosquitto_strerror(rc);
}

void Client::on_publish_cb(struct mosquitto*, void* obj, int mid) {
  Client* c = static_cast<Client*>(obj);
  {
    std::lock_guard<std::mutex> l(c->mu_);
    // Only an id still in in_flight_ counts as published.
    if (c->in_flight_.erase(mid)) ++c->counts_.published;
  }
  c->pump();
  c->cv_.notify_all();
}

void Client::on_log_cb(struct mosquitto*, void* obj, int level, const char* text) {
  Client* c = static_cast<Client*>(obj);
  if (level == MOSQ_LOG_ERR && text && c->last_error_.empty()) c->last_error_ = text;
}

void Client::went_down(const std::string& why) {
  const std::string reason = reason_text(why);
  bool was_connected = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    was_connected = connected_;
    connected_ = false;
    // Back to the front in the order they were handed in.
    std::vector<InFlight> back;
    for (auto& [mid, f] : in_flight_) back.push_back(std::move(f));
    in_flight_.clear();
    // Message ids are 16-bit and wrap, so the map's order is not the order of handing in. Sorting
    // by falling order and pushing each to the front restores it: 7, 6, 5 pushed in turn leave 5,
    // 6, 7.
    std::sort(back.begin(), back.end(),
              [](const InFlight& a, const InFlight& b) { return a.order > b.order; });
    for (InFlight& f : back) queue_.push_front(std::move(f.m));
    counts_.queue = queue_.counts();
    if (was_connected) counts_at_down_ = counts_.queue;
  }
  if (was_connected) {
    log_("mqtt: lost the broker " + where() + ": " + reason +
         "; polling goes on, messages wait in the queue (up to " + std::to_string(s_.queue_size) +
         ") and it is tried again");
    told_reason_ = reason;
  } else {
    failed(reason);
  }
}

void Client::failed(const std::string& why) {
  const std::string reason = reason_text(why);
  // Attempts are counted even when the reason is old and nothing is logged, as on_connect_cb
  // reports their number.
  ++failed_attempts_;
  if (reason == told_reason_) return;
  told_reason_ = reason;
  log_("mqtt: cannot connect to " + where() + ": " + reason +
       "; polling goes on, trying again every " + std::to_string(s_.reconnect_min) + ".." +
       std::to_string(s_.reconnect_max) + " s");
}

std::string Client::reason_for(int rc) {
  // Saved first, because the string work below may change errno.
  const int err = errno;
  std::string reason = last_error_;
  if (reason.empty())
    reason = rc == MOSQ_ERR_ERRNO && err != 0 ? std::string(std::strerror(err))
                                              : std::string(mosquitto_strerror(rc));
  if (rc == MOSQ_ERR_TLS) {
    // OpenSSL's reason does not come with every failure; one without it is
    // told as the last one that had it, so the log keeps one line.
    if (!last_error_.empty()) tls_detail_ = "TLS: " + reason_text(last_error_);
    else if (!tls_detail_.empty()) reason = tls_detail_;
    if (reason.rfind("TLS", 0) != 0) reason = "TLS: " + reason;
  }
  return reason;
}

void Client::run() {
  using Clock = std::chrono::steady_clock;
  int backoff = s_.reconnect_min;
  bool socket_up = false;
  bool first = true;
  bool disconnect_sent = false;
  for (;;) {
    bool disconnect_now = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Stopping goes in two steps: wait until queue and in-flight messages are gone or stop_by_
      // passes, then disconnect.
      if (stopping_) {
        // Without a broker there is nothing left to send; with one, the
        // last messages go out first (or the time runs out), then a clean
        // disconnect so the broker does not send the last will.
        if (!connected_) break;
        const bool drained = queue_.empty() && in_flight_.empty();
        const bool late = Clock::now() >= stop_by_;
        if (disconnect_sent && late) break;
        if ((drained || late) && !disconnect_sent) {
          disconnect_now = true;
          // stop_by_ is reused as the limit for the disconnect itself: the loop ends when
          // mosquitto_loop reports an error, or after 500 ms.
          stop_by_ = Clock::now() + std::chrono::milliseconds(500);
        }
      }
    }
    if (disconnect_now) {
      mosquitto_disconnect(mosq_);
      disconnect_sent = true;
    }
    if (!socket_up) {
      std::string err;
      // The first attempt uses the client start() made; later ones make their own.
      if (!first && !make_client(err)) {
        failed(err);
      } else {
        first = false;
        last_error_.clear();
        errno = 0;
        const int rc = mosquitto_connect_async(mosq_, s_.host.c_str(), s_.port, s_.keepalive);
        if (rc == MOSQ_ERR_SUCCESS) {
          socket_up = true;
          // Success here only means the attempt has begun; connected_ waits for on_connect_cb.
          continue;
        }
        failed(reason_for(rc));
      }
      // Wait out the back-off (a stop ends the wait).
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, std::chrono::seconds(backoff), [this] { return stopping_; });
      // With the defaults the waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to
      // the maximum.
      backoff = std::min(backoff * 2, s_.reconnect_max);
      continue;
    }
    errno = 0;
    // Returns after about 100 ms even when idle, so a stop and its deadline are noticed.
    const int rc = mosquitto_loop(mosq_, 100, 1);
    if (rc == MOSQ_ERR_SUCCESS) {
      // Reset only after the broker accepts; one that takes the socket but refuses the login keeps
      // lengthening the back-off.
      if (connected()) backoff = s_.reconnect_min;
      continue;
    }
    socket_up = false;
    if (disconnect_sent) break;
    const std::string reason = reason_for(rc);
    went_down(reason);
    last_error_.clear();
    std::unique_lock<std::mutex> l(mu_);
    if (stopping_) break;
    cv_.wait_for(l, std::chrono::seconds(backoff), [this] { return stopping_; });
    backoff = std::min(backoff * 2, s_.reconnect_max);
  }
  std::lock_guard<std::mutex> l(mu_);
  // Keeps a later pump() away from mosq_, which is destroyed once this thread is joined.
  connected_ = false;
}

void Client::stop(std::vector<Message> last, std::chrono::milliseconds wait) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Pushed in reverse so they leave in the order given: for A, B, first B and then A goes to the
    // front.
    for (auto it = last.rbegin(); it != last.rend(); ++it) queue_.push_front(std::move(*it));
    stopping_ = true;
    stop_by_ = std::chrono::steady_clock::now() + wait;
  }
  cv_.notify_all();
  pump();
  if (thread_.joinable()) thread_.join();
  destroy_client();
}

}  // namespace mqtt
}  // namespace north
