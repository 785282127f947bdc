#include "north/http/http_server.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <httplib.h>

#include "north/http/history_reader.h"
#include "north/http/intake.h"
#include "north/http/reply.h"
#include "north/http/request_stream.h"
#include "north/http/routes.h"

namespace north::http {

namespace {

// How long stop() waits for the live streams to send their "end" event
// before their writes are cut.
constexpr std::chrono::milliseconds kStreamsEnd(800);

const char* reason_text(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "no such path";
    case 405: return "method not allowed";
    case 408: return "the request did not arrive in time";
    case 413: return "the request body is too large";
    case 414: return "the request line is too long";
    case 416: return "the range cannot be served";
    case 431: return "the request head is too large";
    case 500: return "internal error";
    case 503: return "service unavailable";
    default: return "error";
  }
}

}  // namespace

// cpp-httplib's server without its own listening and reading: the intake
// hands it requests read whole, one at a time per answering thread.
class LibServer : public httplib::Server {
 public:
  bool answer(httplib::Stream& s, bool last, bool& closed) {
    return process_request(s, last, closed, nullptr);
  }
  // Content providers (the live stream) run while the library believes it
  // has a listening socket, and end when it is taken away.
  void set_open(int fd) { svr_sock_ = fd; }
  void set_closed() { svr_sock_ = INVALID_SOCKET; }
};

HttpServer::HttpServer(const site::SiteConfig& cfg, site::SiteState& state,
                       site::ControlDesk& desk, const HttpLimits& limits)
    : limits_(limits),
      ctx_(std::make_unique<ServerContext>(cfg, state, desk)),
      lib_(std::make_unique<LibServer>()),
      intake_(std::make_unique<Intake>(limits)) {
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
  if (inet_pton(AF_INET6, a.c_str(), b) != 1) return false;
  static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, v6_loopback, 16) == 0) return true;
  // An IPv4-mapped address (::ffff:a.b.c.d) is loopback when a.b.c.d is.
  static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, v4_mapped, 12) == 0 && b[12] == 127;
}

int HttpServer::connections() const { return intake_->open_connections(); }

int HttpServer::max_connections() const { return intake_->max_connections(); }

bool HttpServer::start(std::string& err) {
  const site::HttpConfig& h = ctx_->site.http;
  Router router;
  register_routes(router, *ctx_);
  routes_ = router.describe();
  router.install(*lib_);

  // The intake has bounded the body already; the library's bound stays as a
  // second one.
  lib_->set_payload_max_length(limits_.max_body);
  // What the Keep-Alive field of each answer tells the client.
  lib_->set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_time).count()));
  lib_->set_keep_alive_max_count(static_cast<size_t>(limits_.max_requests_per_connection));
  // Every answer is whole: the intake drops Range fields.
  lib_->set_default_headers({{"Accept-Ranges", "none"}});
  // Errors the library answers by itself (no route) in JSON as well;
  // answers that carry their own body keep it.
  const httplib::Server::HandlerWithResponse on_error =
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        reply_error(res, res.status, reason_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
      };
  lib_->set_error_handler(on_error);
  lib_->set_exception_handler(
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

  std::string why;
  if (!intake_->listen(h.listen, h.port, why)) {
    err = "http: cannot listen on " + h.listen + ":" + std::to_string(h.port) + ": " + why;
    return false;
  }
  port_ = intake_->port();
  lib_->set_open(intake_->listen_fd());
  // Every live stream holds an answering thread while it lasts; the others
  // answer the rest.
  LibServer* lib = lib_.get();
  ServerContext* ctx = ctx_.get();
  const std::chrono::milliseconds write_time = limits_.write_time;
  const std::atomic<bool>& abort = intake_->aborting();
  intake_->start(h.max_streams + limits_.answer_threads,
                 [lib, ctx, write_time, &abort](int fd, std::string request, bool last) {
                   RequestStream s(fd, std::move(request), write_time, abort);
                   bool closed = false;
                   const bool ok = lib->answer(s, last || ctx->stopping, closed);
                   return ok && !closed && !s.broken() && !ctx->stopping;
                 });
  return true;
}

void HttpServer::stop() {
  ctx_->stopping = true;
  // Live streams see the flag within a wait slice and end with their "end"
  // event; then the library's content providers are told to stop and the
  // intake cuts every write still waiting on a client.
  const auto until = std::chrono::steady_clock::now() + kStreamsEnd;
  while (ctx_->streams > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  lib_->set_closed();
  intake_->stop();
}

}  // namespace north::http
