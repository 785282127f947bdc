/*
 * Decides when a run is over and turns how it ended into messages and an exit status. The answers
 * rest on one give-up flag per device index, which look() refreshes, and on the devices' round
 * counts. settle() has to come before finish(), which reads the lines and device count stored
 * there and never touches the site.
 */
#include "site/exit_policy.h"

#include <algorithm>

#include "common/log_text.h"
#include "site/built_site.h"
#include "site/run_form.h"

namespace site {

// The maximum time_point means there is no deadline. With a timeout of 30, devices that last
// progressed at 100 s and 110 s give 130 s; a device already given up is skipped, or its past
// deadline would keep coming back.
Mono::time_point ExitPolicy::next_give_up(const Site* site) const {
  Mono::time_point at = Mono::time_point::max();
  if (opt_.timeout <= 0 || !site) return at;
  for (const auto& d : site->devices)
    if (!done(*d) && !given_up(*d))
      at = std::min(at, d->last_progress + std::chrono::seconds(opt_.timeout));
  return at;
}

void ExitPolicy::look(const DeviceSlot& s, Mono::time_point now) {
  if (opt_.timeout <= 0) return;
  if (given_up_.size() <= s.index) given_up_.resize(s.index + 1, false);
  // A device that makes progress again is waited for again.
  given_up_[s.index] = !done(s) && now - s.last_progress >= std::chrono::seconds(opt_.timeout);
}

bool ExitPolicy::not_answering(const DeviceSlot& s) {
  if (!s.line->IsOpen()) return true;
  const site::LinkState st = s.link.state();
  return st == site::LinkState::Stalled || st == site::LinkState::Failing;
}

bool ExitPolicy::all_done(const Site* site) const {
  if (!site || site->devices.empty()) return false;
  if (opt_.rounds <= 0) {
    // Unbounded: only --timeout ends the run, once it ran out for all.
    for (const auto& d : site->devices)
      if (!given_up(*d)) return false;
    return true;
  }
  // Silent devices alone do not end the run. With 5 rounds asked, one device done and one stalled
  // gives true; two stalled ones give false until both are given up.
  bool any_done = false;
  for (const auto& d : site->devices) {
    if (done(*d)) {
      any_done = true;
      continue;
    }
    if (given_up(*d)) continue;
    // A unit that does not answer does not hold up a run whose other
    // devices finished; on its own it is waited for (or given up).
    if (!not_answering(*d)) return false;
  }
  return any_done || std::all_of(site->devices.begin(), site->devices.end(),
                                 [this](const auto& d) { return given_up(*d); });
}

void ExitPolicy::settle(const Site* site) {
  unfinished_.clear();
  devices_ = site ? site->devices.size() : 0;
  if (!site) return;
  for (const auto& d : site->devices) {
    if (given_up(*d))
      unfinished_.push_back("gave up: " + form_.gave_up(*d, *site, opt_.timeout, opt_.rounds));
    else if (opt_.rounds > 0 && !done(*d))
      unfinished_.push_back(form_.short_of_rounds(*d, *site, opt_.rounds));
  }
}

long long ExitPolicy::least_rounds(const Site* site) {
  long long least = -1;
  if (site)
    for (const auto& d : site->devices) least = least < 0 ? d->rounds : std::min(least, d->rounds);
  return least;
}

int ExitPolicy::finish(long long least, bool stopped) const {
  if (stopped) {
    norv::say(form_.stopped(std::max(least, 0LL), opt_.rounds));
    // With no devices least is -1: shown as 0, yet still below a positive --rounds, so the status
    // is 4.
    if (opt_.rounds > 0 && least < opt_.rounds) return 4;
    return 0;
  }
  if (unfinished_.empty()) return 0;
  for (const std::string& line : unfinished_) norv::say(line);
  if (devices_ > 1)
    norv::say(std::to_string(unfinished_.size()) + " of " + std::to_string(devices_) +
              " devices did not finish");
  return 3;
}

}  // namespace site
