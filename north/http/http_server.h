#pragma once
// The site host's HTTP server: cpp-httplib answering on threads of the
// server's own from copies of the site's state (so it never holds up
// polling), listening where the site file's "http" section says (127.0.0.1
// by default). The intake (north/http/intake.h) accepts the connections and
// reads every request whole within HttpLimits before the library sees it.
#include <memory>
#include <string>
#include <vector>

#include "north/http/context.h"
#include "north/http/limits.h"

namespace north::http {

class Intake;
class LibServer;

class HttpServer {
 public:
  HttpServer(const site::SiteConfig& cfg, site::SiteState& state, site::ControlDesk& desk,
             const HttpLimits& limits = HttpLimits());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket and starts serving; false with a one-line
  // reason when the address cannot be listened on.
  bool start(std::string& err);
  // Ends every answer in progress (live streams with their "end" event when
  // they can take it) and joins the server's threads, within about a second
  // whatever the clients do. Safe to call twice.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:8538/" ("http://[::1]:8538/" for IPv6).
  std::string url() const;
  // Whether the server listens on a loopback address only.
  bool loopback() const;
  // The routes served, "GET /api/site", ...
  const std::vector<std::string>& routes() const { return routes_; }
  // Connections open now, and the most the server keeps open.
  int connections() const;
  int max_connections() const;

 private:
  HttpLimits limits_;
  std::unique_ptr<ServerContext> ctx_;
  std::unique_ptr<LibServer> lib_;
  std::unique_ptr<Intake> intake_;
  std::vector<std::string> routes_;
  int port_ = 0;
};

}  // namespace north::http
