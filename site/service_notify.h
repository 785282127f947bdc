#pragma once
// Telling the service manager how smd-host is doing, when it runs as a
// systemd service (NOTIFY_SOCKET in the environment). Outside a service
// every call does nothing.
#include <string>

namespace site {

// READY=1: set-up is done and polling begins.
void notify_ready();

// WATCHDOG=1, only when the service manager asked for it (WATCHDOG_USEC,
// and WATCHDOG_PID naming this process if set), and at most once every half
// of that interval however often it is called. Cheap to call from a loop.
void notify_watchdog();

// STOPPING=1: the host is shutting down.
void notify_stopping();

// STATUS=...: one line for "systemctl status" (line ends become blanks).
void notify_status(const std::string& text);

}  // namespace site
