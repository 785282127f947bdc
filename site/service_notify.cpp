#include "site/service_notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>

namespace site {

namespace {

using Clock = std::chrono::steady_clock;

// The watchdog's wish, read once: the interval the manager expects pings in
// (zero: none expected), and when the last ping went.
struct Watchdog {
  bool read = false;
  std::chrono::microseconds interval{0};
  Clock::time_point last{};
  bool sent = false;
};

Watchdog& watchdog_state() {
  static Watchdog w;
  if (!w.read) {
    w.read = true;
    std::uint64_t usec = 0;
    // Keeps the environment: later notifications need NOTIFY_SOCKET.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
      w.interval = std::chrono::microseconds(static_cast<long long>(usec));
  }
  return w;
}

}  // namespace

void notify_ready() { sd_notify(0, "READY=1"); }

void notify_watchdog() {
  Watchdog& w = watchdog_state();
  if (w.interval.count() == 0) return;
  const auto now = Clock::now();
  if (w.sent && now - w.last < w.interval / 2) return;
  w.last = now;
  w.sent = true;
  sd_notify(0, "WATCHDOG=1");
}

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

void notify_status(const std::string& text) {
  std::string line = "STATUS=";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  sd_notify(0, line.c_str());
}

}  // namespace site
