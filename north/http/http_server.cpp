#include "north/http/http_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <httplib.h>

#include "north/http/history_reader.h"
#include "north/http/reply.h"
#include "north/http/routes.h"

namespace north::http {

namespace {

// Requests larger than this are refused (413): a control's body is small.
constexpr std::size_t kMaxBody = 64 * 1024;
// Threads for ordinary answers besides those the live streams hold.
constexpr int kAnswerThreads = 8;

const char* reason_text(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "no such path";
    case 405: return "method not allowed";
    case 413: return "the request body is too large";
    case 414: return "the request line is too long";
    case 500: return "internal error";
    case 503: return "service unavailable";
    default: return "error";
  }
}

}  // namespace

HttpServer::HttpServer(const site::SiteConfig& cfg, site::SiteState& state,
                       site::ControlDesk& desk)
    : ctx_(std::make_unique<ServerContext>(cfg, state, desk)),
      server_(std::make_unique<httplib::Server>()) {
  if (!cfg.history.empty()) ctx_->history = std::make_shared<HistoryReader>(cfg.history);
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url() const {
  const std::string& a = ctx_->site.http.listen;
  const std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

bool HttpServer::loopback() const {
  const std::string& a = ctx_->site.http.listen;
  unsigned char b[sizeof(struct in6_addr)] = {};
  if (inet_pton(AF_INET, a.c_str(), b) == 1) return b[0] == 127;
  static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, a.c_str(), b) == 1 && std::memcmp(b, v6_loopback, 16) == 0;
}

bool HttpServer::start(std::string& err) {
  const site::HttpConfig& h = ctx_->site.http;
  Router router;
  register_routes(router, *ctx_);
  routes_ = router.describe();
  router.install(*server_);

  // Every live stream holds a thread while it lasts; the others answer the
  // rest.
  const int threads = h.max_streams + kAnswerThreads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_->set_payload_max_length(kMaxBody);
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(10, 0);
  server_->set_keep_alive_timeout(5);
  // Errors the library answers by itself (no route, a body too large) in
  // JSON as well; answers that carry their own body keep it.
  const httplib::Server::HandlerWithResponse on_error =
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        reply_error(res, res.status, reason_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
      };
  server_->set_error_handler(on_error);
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what += std::string(": ") + e.what();
        } catch (...) {
        }
        reply_error(res, 500, what);
      });

  // The library's default would set SO_REUSEPORT, which lets a second
  // process bind the same port and take half the connections; only
  // SO_REUSEADDR (a restart does not wait for old connections to time out).
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  errno = 0;
  bool bound;
  if (h.port == 0) {
    port_ = server_->bind_to_any_port(h.listen);
    bound = port_ > 0;
  } else {
    port_ = h.port;
    bound = server_->bind_to_port(h.listen, h.port);
  }
  if (!bound) {
    const int e = errno;
    err = "http: cannot listen on " + h.listen + ":" + std::to_string(h.port) + ": " +
          (e ? std::strerror(e) : "the address cannot be bound");
    port_ = 0;
    return false;
  }
  httplib::Server* s = server_.get();
  thread_ = std::thread([s] { s->listen_after_bind(); });
  // Until the server runs, stop() could not reach it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void HttpServer::stop() {
  ctx_->stopping = true;
  // Live streams see the flag within a wait slice and end with their "end"
  // event; only then is the listening socket closed (after which the
  // library would cut them off unfinished).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (ctx_->streams > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace north::http
