#include "site/signals.h"

#include "host/event_loop.h"

namespace site {

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
EventLoop* g_loop = nullptr;

extern "C" void site_on_stop(int) {
  g_stop = 1;
  if (g_loop) g_loop->Wake();
}
extern "C" void site_on_reload(int) {
  g_reload = 1;
  if (g_loop) g_loop->Wake();
}

}  // namespace

void reset_signals() {
  g_stop = 0;
  g_reload = 0;
}

void install_signals(EventLoop& loop) {
  g_loop = &loop;
  struct sigaction sa{};
  sa.sa_handler = site_on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction hup{};
  hup.sa_handler = site_on_reload;
  sigemptyset(&hup.sa_mask);
  hup.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &hup, nullptr);
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
  // A file grown past the file size limit (ulimit -f) fails its write with
  // EFBIG, reported like a full disk, instead of ending the process.
  sigaction(SIGXFSZ, &ign, nullptr);
}

void forget_signal_loop() { g_loop = nullptr; }

bool stop_asked() { return g_stop != 0; }
bool reload_asked() { return g_reload != 0; }
void reload_taken() { g_reload = 0; }

}  // namespace site
