#pragma once
// A line's port, made by the factory of the line's kind: a serial device
// (/dev/ttyUSB0), a serial device server (tcp:HOST:PORT), simulated units
// in this process on an in-memory line (sim:), or a single-device run's
// simulated unit on a pseudo-terminal. The run's form (run_form.h) says
// which factory a kind of line gets.
#include <memory>
#include <string>

#include "host/port.h"
#include "sim/sim_service.h"
#include "site/config/site_file.h"

namespace site {

class RunForm;
class SimLogFile;

// What a factory made of a line.
struct LinePort {
  std::unique_ptr<Port> port;
  std::unique_ptr<norvsim::Service> sim;  // the simulated units the port talks to, if any
  std::string port_text;  // the port opened (a simulated unit on a pty: its pty)
  std::string text;       // the port as a person reads it, with its speed
};

// What a factory may need besides the line.
struct LineContext {
  const RunForm& form;
  std::shared_ptr<SimLogFile> sim_log;  // --sim-log, or null
};

class LineFactory {
 public:
  virtual ~LineFactory() = default;
  // Makes the port of lc, opening nothing yet; returns 0, or the exit
  // status (1 or 2) with err.
  virtual int make(const LineConfig& lc, const LineContext& ctx, LinePort& out,
                   std::string& err) const = 0;
};

// The factory of each kind of line.
const LineFactory& serial_lines();
const LineFactory& tcp_lines();
// Simulated units in this process, one per device at its address, on an
// in-memory line that keeps to the line's speed.
const LineFactory& simulated_lines();
// A single-device run's simulated unit: on a pseudo-terminal, so the real
// serial code carries the line.
const LineFactory& simulated_pty_line();
// The factory of a site file's lines of kind k.
const LineFactory& line_factory(LineKind k);

}  // namespace site
