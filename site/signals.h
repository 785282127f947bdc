#pragma once
// The site host's signals: SIGINT and SIGTERM ask the run to stop, SIGHUP
// to read the site file again; each wakes the loop. SIGPIPE is ignored (a
// reader of the status that went away is the view's to notice).
#include <signal.h>

class EventLoop;

namespace site {

// Forgets any signal of an earlier run.
void reset_signals();
// Installs the handlers; they wake loop.
void install_signals(EventLoop& loop);
// The loop is gone: the handlers only set their flags.
void forget_signal_loop();

bool stop_asked();
bool reload_asked();
// The reload asked for is under way (a SIGHUP after this asks again).
void reload_taken();

}  // namespace site
