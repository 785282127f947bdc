#include "north/outputs.h"

#include <memory>
#include <mutex>
#include <vector>

#include "north/http/http_server.h"
#include "north/mqtt/mqtt_output.h"
#include "common/log_text.h"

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

// The MQTT client, while the site file has an "mqtt" section.
struct RunningMqtt : Running {
  explicit RunningMqtt(site::SiteState& state)
      : out(state, [](const std::string& msg) { norv::say(msg); }) {}
  mqtt::MqttOutput out;
};

bool http_changed(const site::SiteConfig& running, const site::SiteConfig& next) {
  return running.http != next.http || (next.http.enabled && running.history != next.history);
}

}  // namespace

site::SiteOutputs site_outputs() {
  auto all = std::make_shared<Outputs>();
  site::SiteOutputs o;
  o.start = [all](const site::SiteConfig& cfg, site::SiteState& state, site::ControlDesk& desk,
                  const site::SiteOutputs::Note& note, std::string& err) {
    std::lock_guard<std::mutex> l(all->mu);
    // Each output the site file configures is started here.
    if (cfg.http.enabled) {
      auto h = std::make_unique<RunningHttp>(cfg, state, desk);
      if (!h->server.start(err)) return false;
      note("http: listening on " + h->server.url() +
                  (cfg.http.controls ? " (remote controls on)" : "") +
                  (h->server.loopback() ? "" : " (not loopback: other machines can reach it)"));
      all->running.push_back(std::move(h));
    }
    if (cfg.mqtt.enabled) {
      auto m = std::make_unique<RunningMqtt>(state);
      if (!m->out.start(cfg, err)) return false;
      all->running.push_back(std::move(m));
    }
    return true;
  };
  o.changed = [](const site::SiteConfig& running, const site::SiteConfig& next) {
    return http_changed(running, next) || mqtt::mqtt_changed(running, next);
  };
  o.stop = [all] {
    std::lock_guard<std::mutex> l(all->mu);
    // Newest first: an output may rely on one started before it.
    while (!all->running.empty()) all->running.pop_back();
  };
  return o;
}

}  // namespace north
