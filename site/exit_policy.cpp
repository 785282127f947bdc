#include "site/exit_policy.h"

#include <algorithm>

#include "common/log_text.h"
#include "site/built_site.h"
#include "site/run_form.h"

namespace site {

Mono::time_point ExitPolicy::next_give_up(const Site* site) const {
  Mono::time_point at = Mono::time_point::max();
  if (opt_.timeout <= 0 || !site) return at;
  for (const auto& d : site->devices)
    if (!(opt_.rounds > 0 && d->rounds >= opt_.rounds))
      at = std::min(at, d->last_progress + std::chrono::seconds(opt_.timeout));
  return at;
}

bool ExitPolicy::all_done(const Site* site) const {
  if (opt_.rounds <= 0 || !site) return false;
  // The command line's controls end before the host does.
  for (const auto& d : site->devices)
    if (d->rounds < opt_.rounds || d->cli_pending > 0) return false;
  return true;
}

void ExitPolicy::give_up(const DeviceSlot& s, const Site& site) {
  gave_up_ = true;
  gave_up_why_ = form_.gave_up(s, site, opt_.timeout, opt_.rounds);
}

long long ExitPolicy::least_rounds(const Site* site) {
  long long least = -1;
  if (site)
    for (const auto& d : site->devices) least = least < 0 ? d->rounds : std::min(least, d->rounds);
  return least;
}

int ExitPolicy::finish(long long least, bool stopped) const {
  if (gave_up_) {
    norv::say("gave up: " + gave_up_why_);
    return 3;
  }
  if (stopped) {
    norv::say(form_.stopped(std::max(least, 0LL), opt_.rounds));
    if (opt_.rounds > 0 && least < opt_.rounds) return 4;
  }
  return 0;
}

}  // namespace site
