#pragma once
// When a run ends and with what exit status: once every device has
// completed --rounds rounds (and the command line's controls have ended),
// when --timeout runs out for a device (exit 3, "gave up: ..." naming why),
// or on a stop signal (exit 4 when --rounds was not reached).
#include <chrono>
#include <string>

#include "site/config/options.h"
#include "site/device_slot.h"

namespace site {

struct Site;
class RunForm;

class ExitPolicy {
 public:
  ExitPolicy(const site::HostOptions& o, const RunForm& form) : opt_(o), form_(form) {}

  // When --timeout runs out for the first device, if nothing comes first.
  Mono::time_point next_give_up(const Site* site) const;
  // Whether every device has completed --rounds rounds and its controls of
  // the command line have ended.
  bool all_done(const Site* site) const;
  // After the loop looked at s: gives up when --timeout ran out for it.
  void look(const DeviceSlot& s, Mono::time_point now, const Site& site) {
    if (opt_.timeout > 0 && now - s.last_progress >= std::chrono::seconds(opt_.timeout) &&
        !(opt_.rounds > 0 && s.rounds >= opt_.rounds))
      give_up(s, site);
  }
  bool gave_up() const { return gave_up_; }

  // The fewest rounds a device of the site completed (-1 with none).
  static long long least_rounds(const Site* site);
  // Says how the run ended (least: least_rounds as the site stopped;
  // stopped: by a signal) and returns the exit status.
  int finish(long long least, bool stopped) const;

 private:
  void give_up(const DeviceSlot& s, const Site& site);

  const site::HostOptions& opt_;
  const RunForm& form_;
  bool gave_up_ = false;
  std::string gave_up_why_;
};

}  // namespace site
