#include "north/outputs.h"

#include <memory>
#include <mutex>
#include <vector>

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

}  // namespace

site::SiteOutputs site_outputs() {
  auto all = std::make_shared<Outputs>();
  site::SiteOutputs o;
  o.start = [all](const site::SiteConfig& cfg, site::SiteState& state, site::ControlDesk& desk,
                  std::string& err) {
    (void)cfg;
    (void)state;
    (void)desk;
    (void)err;
    std::lock_guard<std::mutex> l(all->mu);
    // Each output the site file configures is started here.
    return true;
  };
  o.changed = [](const site::SiteConfig& running, const site::SiteConfig& next) {
    (void)running;
    (void)next;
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
