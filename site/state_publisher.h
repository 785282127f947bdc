#pragma once
// Publishing the site's state: every device's health on the health board
// (read by other threads), the site state the outputs that leave the site
// read (records, alarms, health, news), and each device as the view shows
// it. A turn of the loop publishes only the devices it looked at.
#include <cstddef>
#include <utility>
#include <vector>

#include "site/console/host_view.h"
#include "site/state/device_health.h"
#include "site/state/site_state.h"

namespace site {

struct DeviceSlot;
struct Site;

class StatePublisher {
 public:
  // board: where the health is kept for readers on other threads; null: a
  // board of its own.
  explicit StatePublisher(HealthBoard* board) : board_(board ? *board : own_board_) {}

  // The state the outputs read and the host keeps up to date.
  SiteState& state() { return state_; }
  // A site starts: every device's health and view as they are now.
  void reset(const Site& s);
  // The health of every device looked at in this turn, in one go (the
  // others have not changed), and the state the outputs read from them.
  void publish(const std::vector<DeviceSlot*>& looked_at);
  // News of the site itself ("loaded", "reloaded").
  void site_news(const char* text);
  void close() { state_.close(); }

 private:
  HealthBoard own_board_;
  HealthBoard& board_;
  std::vector<std::pair<std::size_t, const DeviceHealth*>> board_places_;
  SiteState state_;
};

// A device as the view shows it, as of now.
ShownDevice shown_device(const DeviceSlot& s, const Site& site);
// Every device of the site (none without one).
std::vector<ShownDevice> shown_devices(const Site* site);

}  // namespace site
