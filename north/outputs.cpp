#include "north/outputs.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "north/http/http_server.h"

namespace north {

namespace {

// One running output; stopped (and its threads joined) when destroyed.
struct Running {
  virtual ~Running() = default;
};

struct Outputs {
  std::mutex mu;
  std::vector<std::unique_ptr<Running>> running;
};

struct RunningHttp : Running {
  RunningHttp(const site::SiteConfig& cfg, site::SiteState& state, site::ControlDesk& desk)
      : server(cfg, state, desk) {}
  http::HttpServer server;
};

}  // namespace

site::SiteOutputs site_outputs() {
  auto all = std::make_shared<Outputs>();
  site::SiteOutputs o;
  o.start = [all](const site::SiteConfig& cfg, site::SiteState& state, site::ControlDesk& desk,
                  std::string& err) {
    std::lock_guard<std::mutex> l(all->mu);
    // Each output the site file configures is started here.
    if (cfg.http.enabled) {
      auto h = std::make_unique<RunningHttp>(cfg, state, desk);
      if (!h->server.start(err)) return false;
      std::fprintf(stderr, "smd-host: http: listening on %s%s%s\n", h->server.url().c_str(),
                   cfg.http.controls ? " (remote controls on)" : "",
                   h->server.loopback() ? "" : " (not loopback: other machines can reach it)");
      all->running.push_back(std::move(h));
    }
    return true;
  };
  o.changed = [](const site::SiteConfig& running, const site::SiteConfig& next) {
    if (running.http != next.http || (next.http.enabled && running.history != next.history))
      return true;
    return false;
  };
  o.stop = [all] {
    std::lock_guard<std::mutex> l(all->mu);
    // Newest first: an output may rely on one started before it.
    while (!all->running.empty()) all->running.pop_back();
  };
  return o;
}

}  // namespace north
