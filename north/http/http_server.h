#pragma once
// The site host's HTTP server: cpp-httplib on a pool of threads of its own,
// answering from copies of the site's state (so it never holds up polling),
// listening where the site file's "http" section says (127.0.0.1 by
// default).
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "north/http/context.h"

namespace httplib {
class Server;
}

namespace north::http {

class HttpServer {
 public:
  HttpServer(const site::SiteConfig& cfg, site::SiteState& state, site::ControlDesk& desk);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket and starts serving; false with a one-line
  // reason when the address cannot be listened on.
  bool start(std::string& err);
  // Ends every answer in progress (live streams included) and joins the
  // server's threads. Safe to call twice.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:8538/" ("http://[::1]:8538/" for IPv6).
  std::string url() const;
  // Whether the server listens on a loopback address only.
  bool loopback() const;
  // The routes served, "GET /api/site", ...
  const std::vector<std::string>& routes() const { return routes_; }

 private:
  std::unique_ptr<ServerContext> ctx_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::vector<std::string> routes_;
  int port_ = 0;
};

}  // namespace north::http
