#pragma once
// The table of routes of the HTTP server: each part of the server (the API,
// the metrics, the web page) adds its paths here, and the table is put on
// the server once. A path that is known but asked with another method is
// answered 405 with the methods it takes ("Allow"), not 404.
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

namespace north::http {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Router {
 public:
  // pattern: a regular expression the whole path must match, as cpp-httplib
  // takes it (groups land in req.matches), e.g. R"(/api/devices/([^/]+))".
  // GET routes answer HEAD too.
  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);

  // Puts every route on the server, in the order they were added (the first
  // matching pattern answers).
  void install(httplib::Server& server) const;

  // "GET /api/site", ... in order (for the start line and the tests).
  std::vector<std::string> describe() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace north::http
