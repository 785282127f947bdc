#pragma once
// When a run ends and with what exit status. Each device is looked at on
// its own: one that completes no round for --timeout seconds is given up
// (the others go on); a run bounded by --rounds ends once every device has
// completed its rounds, been given up, or stopped answering (stalled,
// failing, or its line not open) while the others finished. Exit 3 then
// names each device that did not finish and counts them; a stop signal
// before --rounds is 4.
#include <chrono>
#include <string>
#include <vector>

#include "site/config/options.h"
#include "site/device_slot.h"

namespace site {

struct Site;
class RunForm;

class ExitPolicy {
 public:
  ExitPolicy(const site::HostOptions& o, const RunForm& form) : opt_(o), form_(form) {}

  // The first moment --timeout can run out for a device not yet given up.
  Mono::time_point next_give_up(const Site* site) const;
  // Whether the run is over: every device has completed --rounds rounds
  // and its command line's controls have ended, or is out (given up, or
  // not answering once another device finished). Without --rounds, when
  // every device has been given up.
  bool all_done(const Site* site) const;
  // After the loop looked at s: whether --timeout ran out for it.
  void look(const DeviceSlot& s, Mono::time_point now);

  // The fewest rounds a device of the site completed (-1 with none).
  static long long least_rounds(const Site* site);
  // Takes down, while the site is still there, which devices did not
  // finish and why.
  void settle(const Site* site);
  // Says how the run ended (least: least_rounds as the site stopped;
  // stopped: by a signal) and returns the exit status.
  int finish(long long least, bool stopped) const;

 private:
  bool done(const DeviceSlot& s) const {
    return opt_.rounds > 0 && s.rounds >= opt_.rounds && s.cli_pending == 0;
  }
  bool given_up(const DeviceSlot& s) const {
    return s.index < given_up_.size() && given_up_[s.index];
  }
  // The unit does not answer now: silent, failing or its line down.
  static bool not_answering(const DeviceSlot& s);

  const site::HostOptions& opt_;
  const RunForm& form_;
  std::vector<bool> given_up_;  // by device index; a round completed clears it
  std::vector<std::string> unfinished_;  // settle(): one line per device that did not finish
  std::size_t devices_ = 0;
};

}  // namespace site
