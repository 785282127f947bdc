#include "north/outputs.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "north/mqtt/mqtt_output.h"
#include "tools/runner/log_text.h"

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

// The MQTT client, while the site file has an "mqtt" section.
struct RunningMqtt : Running {
  explicit RunningMqtt(site::SiteState& state)
      : out(state, [](const std::string& msg) {
          std::fprintf(stderr, "smd-host: %s\n", runner::log_line_text(msg).c_str());
        }) {}
  mqtt::MqttOutput out;
};

}  // namespace

site::SiteOutputs site_outputs() {
  auto all = std::make_shared<Outputs>();
  site::SiteOutputs o;
  o.start = [all](const site::SiteConfig& cfg, site::SiteState& state, site::ControlDesk& desk,
                  std::string& err) {
    (void)desk;
    std::lock_guard<std::mutex> l(all->mu);
    // Each output the site file configures is started here.
    if (cfg.mqtt.enabled) {
      auto m = std::make_unique<RunningMqtt>(state);
      if (!m->out.start(cfg, err)) return false;
      all->running.push_back(std::move(m));
    }
    return true;
  };
  o.changed = [](const site::SiteConfig& running, const site::SiteConfig& next) {
    return mqtt::mqtt_changed(running, next);
  };
  o.stop = [all] {
    std::lock_guard<std::mutex> l(all->mu);
    // Newest first: an output may rely on one started before it.
    while (!all->running.empty()) all->running.pop_back();
  };
  return o;
}

}  // namespace north
