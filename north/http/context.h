#pragma once
// What every route handler of the HTTP server may use. It all outlives the
// server's threads: the server is stopped (and its threads joined) before
// any of it goes.
#include <atomic>
#include <memory>

#include "site/state/control_desk.h"
#include "site/config/site_file.h"
#include "site/state/site_state.h"

namespace north::http {

class HistoryReader;

struct ServerContext {
  ServerContext(const site::SiteConfig& c, site::SiteState& s, site::ControlDesk& d)
      : site(c), state(s), desk(d) {}
  // The site file as loaded when the server started ("http" section
  // included). The devices themselves are read from state.
  site::SiteConfig site;
  // Copies of the site's state, taken under its short lock; never blocks
  // polling.
  site::SiteState& state;
  // Remote controls, carried out by the thread that drives the lines.
  site::ControlDesk& desk;
  // The site's history, read through a read-only connection of the
  // server's own; nullptr when the site keeps none.
  std::shared_ptr<HistoryReader> history;
  // Set when the server stops: answers that last (the live stream) end.
  std::atomic<bool> stopping{false};
  // Live streams open now.
  std::atomic<int> streams{0};
};

}  // namespace north::http
