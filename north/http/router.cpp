/*
 * Collects routes in a list and puts them on a cpp-httplib server, then covers the other methods
 * of each pattern with a 405 answer. The refusals go on after the real routes, because the first
 * match answers: one pattern's refusal must not hide a real route of another pattern that matches
 * the same path. Routes added after install() do not reach that server.
 */
#include "north/http/router.h"

#include <map>
#include <set>

#include "north/http/reply.h"

namespace north::http {

void Router::get(const std::string& pattern, Handler h) {
  routes_.push_back({"GET", pattern, std::move(h)});
}

void Router::post(const std::string& pattern, Handler h) {
  routes_.push_back({"POST", pattern, std::move(h)});
}

void Router::install(httplib::Server& server) const {
  // The methods each pattern takes, patterns in the order first seen.
  std::vector<std::string> order;
  std::map<std::string, std::set<std::string>> methods;
  for (const Route& r : routes_) {
    if (!methods.count(r.pattern)) order.push_back(r.pattern);
    methods[r.pattern].insert(r.method);
  }
  for (const Route& r : routes_) {
    if (r.method == "GET") server.Get(r.pattern, r.handler);
    else server.Post(r.pattern, r.handler);
  }
  for (const std::string& p : order) {
    const std::set<std::string>& m = methods[p];
    std::string allow;
    for (const std::string& x : m) allow += (allow.empty() ? "" : ", ") + x;
    // cpp-httplib answers HEAD through GET routes; a pattern with both methods gives "GET, POST,
    // HEAD".
    if (m.count("GET")) allow += ", HEAD";
    // allow is copied in, as the handler runs after install() has returned.
    const Handler refuse = [allow](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Allow", allow);
      reply_error(res, 405, "method " + req.method + " is not allowed here (allowed: " + allow + ")");
    };
    if (!m.count("GET")) server.Get(p, refuse);
    if (!m.count("POST")) server.Post(p, refuse);
    server.Put(p, refuse);
    server.Patch(p, refuse);
    server.Delete(p, refuse);
    server.Options(p, refuse);
  }
}

std::vector<std::string> Router::describe() const {
  std::vector<std::string> out;
  for (const Route& r : routes_) out.push_back(r.method + " " + r.pattern);
  return out;
}

}  // namespace north::http
