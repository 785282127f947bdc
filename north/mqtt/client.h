#pragma once
// The connection to the broker, on libmosquitto, on a thread of its own.
// Messages handed in wait in a PublishQueue and go out while the broker is
// there; a connection that fails or breaks is tried again after a back-off
// that doubles from reconnect_min up to reconnect_max seconds, each attempt
// with a fresh libmosquitto client so nothing of the broken connection is
// sent twice. Messages handed to the broker but not confirmed when the
// connection broke go back to the front of the queue.
//
// Each reason the broker cannot be used is logged once, as one line, until
// it changes or a connection is made; the drops while the broker was away
// are logged when it is back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "north/mqtt/publish_queue.h"
#include "north/mqtt/topics.h"

struct mosquitto;

namespace north {
namespace mqtt {

struct ClientSettings {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id;
  std::string username;   // empty: none
  std::string password;   // read from the password file
  bool has_password = false;
  bool tls = false;
  std::string ca_file, cert_file, key_file;
  int keepalive = 30;
  int reconnect_min = 1;
  int reconnect_max = 60;
  std::size_t queue_size = 1000;
  Message will;           // sent by the broker when the connection dies
};

class Client {
 public:
  using Log = std::function<void(const std::string&)>;
  Client(ClientSettings s, Log log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks the settings with libmosquitto and starts the thread; false with
  // a one-line reason (a TLS file libmosquitto refuses, ...).
  bool start(std::string& err);
  // Called on the client's thread after every connection is made, before
  // anything waiting is sent: the owner puts its retained state in again.
  void set_on_connect(std::function<void()> f) { on_connect_ = std::move(f); }
  // Hands a message over: it waits in the queue and goes out when it can;
  // `ahead` puts it before everything waiting.
  void publish(Message m, bool ahead = false);
  // The last messages (sent ahead of whatever still waits), then a clean
  // disconnect, within `wait`; joins the thread.
  void stop(std::vector<Message> last, std::chrono::milliseconds wait);

  bool connected() const;
  ClientCounts counts() const;
  const ClientSettings& settings() const { return s_; }

 private:
  static void on_connect_cb(struct mosquitto*, void* obj, int rc);
  static void on_disconnect_cb(struct mosquitto*, void* obj, int rc);
  static void on_publish_cb(struct mosquitto*, void* obj, int mid);
  static void on_log_cb(struct mosquitto*, void* obj, int level, const char* text);

  void run();
  // A fresh libmosquitto client with every setting; false with err.
  bool make_client(std::string& err);
  void destroy_client();
  // The connection is gone (or never came): unconfirmed messages back in
  // the queue, the reason logged when it is news.
  void went_down(const std::string& reason);
  void failed(const std::string& reason);
  // Why an attempt or a connection failed, from libmosquitto's code and
  // what it logged.
  std::string reason_for(int rc);
  // Sends what waits while the broker is there (any thread).
  void pump();
  std::string where() const;

  ClientSettings s_;
  Log log_;
  std::function<void()> on_connect_;
  struct mosquitto* mosq_ = nullptr;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  PublishQueue queue_;
  bool connected_ = false;  // CONNACK accepted, not yet down
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_by_{};
  // Handed to libmosquitto, not yet confirmed: by message id, with the
  // order they were handed in.
  struct InFlight {
    std::uint64_t order = 0;
    Message m;
  };
  std::map<int, InFlight> in_flight_;
  std::uint64_t handed_ = 0;
  ClientCounts counts_;
  bool full_told_ = false;  // the queue-full line was logged since the last connection

  // Only the client's thread: what the log was last told.
  std::string told_reason_;
  std::string last_error_;
  std::string tls_detail_;  // OpenSSL's reason of the last TLS failure that gave one  // from libmosquitto's log or a refusal, for the next failure
  bool ever_connected_ = false;
  QueueCounts counts_at_down_;
  int failed_attempts_ = 0;
};

}  // namespace mqtt
}  // namespace north
