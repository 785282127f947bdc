/*
 * Builds the port of a configured line, with its description and, for simulated lines, the service
 * behind it. Each factory fills a LinePort and reports failure through its return value and err: 2
 * for a port or scenario that cannot be used as named, 1 when a simulated unit cannot be brought
 * up. The factories hold no state, so one static instance of each serves every line.
 */
#include "site/line_factory.h"

#include <vector>

#include "sim/scenario.h"
#include "sim/unit_spec.h"
#include "site/run_form.h"
#include "site/sim_log_file.h"

namespace site {

namespace {

std::string at_baud(const LineConfig& lc) { return " at " + std::to_string(lc.baud) + " baud"; }

std::string scenario_text(const std::string& scenario) {
  return " (built-in simulated unit, scenario " +
         (scenario.empty() ? std::string("default") : scenario) + ")";
}

// The port a serial or TCP line names.
int named_port(const LineConfig& lc, const LineContext& ctx, LinePort& out, std::string& err) {
  out.port = make_port(lc.port, err);
  if (!out.port) {
    err = ctx.form.port_error(lc, err);
    return 2;
  }
  out.port_text = lc.port;
  return 0;
}

class SerialLines : public LineFactory {
 public:
  int make(const LineConfig& lc, const LineContext& ctx, LinePort& out,
           std::string& err) const override {
    const int rc = named_port(lc, ctx, out, err);
    out.text = lc.port + at_baud(lc);
    return rc;
  }
};

// A TCP line's speed is set at the device server.
class TcpLines : public LineFactory {
 public:
  int make(const LineConfig& lc, const LineContext& ctx, LinePort& out,
           std::string& err) const override {
    const int rc = named_port(lc, ctx, out, err);
    out.text = lc.port;
    return rc;
  }
};

class SimulatedLines : public LineFactory {
 public:
  int make(const LineConfig& lc, const LineContext& ctx, LinePort& out,
           std::string& err) const override {
    std::vector<norvsim::UnitSpec> units;
    for (const DeviceConfig& d : lc.devices) {
      norvsim::UnitSpec u;
      if (!norvsim::load_scenario(d.scenario, u.scenario, err)) {
        // The loader's message is wrapped with the line and device, since one line can hold
        // several devices.
        err = "line " + lc.name + ", device " + d.name + ": " + err;
        return 2;
      }
      u.address = d.address;
      u.source = d.scenario.empty() ? "default" : d.scenario;
      units.push_back(std::move(u));
    }
    norvsim::ServiceOptions so;
    so.baud = lc.baud;
    if (ctx.sim_log) {
      // The callback holds its own copies of the shared pointer and the name, so it can still log
      // after lc and ctx are gone.
      std::shared_ptr<SimLogFile> log = ctx.sim_log;
      const std::string name = lc.name;
      so.log = [log, name](const norvsim::LogEntry& e) { log->write(name, e); };
    }
    out.sim = norvsim::Service::start_memory(units, so, out.port, err);
    if (!out.sim) {
      err = "line " + lc.name + ": cannot start the simulated units: " + err;
      return 1;
    }
    out.port_text = lc.port;
    // A scenario is named only for a lone device, since several units may each run a different
    // one. At 9600 baud with an empty scenario, the port is followed by " at 9600 baud (built-in
    // simulated unit, scenario default)".
    out.text = lc.port + at_baud(lc) +
               (lc.devices.size() == 1 ? scenario_text(lc.devices[0].scenario) : std::string());
    return 0;
  }
};

class SimulatedPtyLine : public LineFactory {
 public:
  int make(const LineConfig& lc, const LineContext&, LinePort& out,
           std::string& err) const override {
    // The unit answers at its scenario's address whatever the device's (a
    // device at another address hears nothing).
    const std::string& scenario = lc.devices.front().scenario;
    out.sim = norvsim::Service::start_pty(scenario, err);
    if (!out.sim) {
      err = "cannot start the simulated unit: " + err;
      return 1;
    }
    // The pseudo-terminal's name comes from the running service, so that has to start before the
    // port can be made.
    out.port_text = out.sim->endpoint();
    out.port = make_port(out.port_text, err);
    if (!out.port) {
      err = "bad port " + out.port_text + ": " + err;
      return 1;
    }
    out.text = out.port_text + at_baud(lc) + scenario_text(scenario);
    return 0;
  }
};

}  // namespace

const LineFactory& serial_lines() {
  static const SerialLines f;
  return f;
}
const LineFactory& tcp_lines() {
  static const TcpLines f;
  return f;
}
const LineFactory& simulated_lines() {
  static const SimulatedLines f;
  return f;
}
const LineFactory& simulated_pty_line() {
  static const SimulatedPtyLine f;
  return f;
}

const LineFactory& line_factory(LineKind k) {
  switch (k) {
    case LineKind::Serial: return serial_lines();
    case LineKind::Tcp: return tcp_lines();
    // Sim leaves the switch for the final return, which also catches a value outside the enum. The
    // pseudo-terminal factory is never chosen here and has to be asked for directly.
    case LineKind::Sim: break;
  }
  return simulated_lines();
}

}  // namespace site
