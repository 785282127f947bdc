#pragma once
// The simulated line: one or several units, each at its own address, on a
// pseudo-terminal, a TCP listener or one end of an in-memory pair, served by
// a background thread. The units share the line as units on one RS-485 line
// do: one line pacing, each command taken by the unit at its address only,
// no answer to an address no unit has.
#include <functional>
#include <memory>
#include <string>

#include "host/port.h"
#include "sim/scenario.h"
#include "sim/sim_log.h"
#include "sim/unit.h"
#include "sim/unit_spec.h"

namespace norvsim {

struct ServiceOptions {
  // For the one-unit forms: -1 the scenario's address, else 0..255. The
  // forms with a list of units take each unit's address from its UnitSpec
  // and refuse this option.
  int address = -1;
  // Line rate in baud (10 bits a character) the service keeps to: an answer
  // starts once its command could have crossed the line and each slice of
  // it is released at the end of its time window. 0 answers at once.
  int baud = 0;
  // A TCP listener on an address other than loopback must be asked for.
  bool allow_remote = false;
  // Called on the service thread for every log entry.
  LogFn log;
  // When set, answers each frame from the host in place of the unit (a
  // recorded unit played back); called on the service thread.
  std::function<Reply(const yd1363::ParseResult&)> responder;
};

class Service {
 public:
  // scenario: "" for the built-in default scenario, a scenario name
  // ("default", "ac-outage", "module-faults", "two-dc", "forty-modules",
  // "faulty-line"), or a path to a scenario JSON file.
  static std::unique_ptr<Service> start_pty(const std::string& scenario, std::string& err);
  static std::unique_ptr<Service> start_tcp(const std::string& scenario, const std::string& host,
                                            int port, std::string& err);  // port 0 = pick a free one

  static std::unique_ptr<Service> start_pty(const Scenario& sc, const ServiceOptions& opt,
                                            std::string& err);
  static std::unique_ptr<Service> start_tcp(const Scenario& sc, const std::string& host, int port,
                                            const ServiceOptions& opt, std::string& err);
  // Serves one end of an in-memory pair and hands the other end to the
  // caller in host_end.
  static std::unique_ptr<Service> start_memory(const Scenario& sc, const ServiceOptions& opt,
                                               std::unique_ptr<Port>& host_end, std::string& err);

  // Several units on one line (see check_unit_specs: at least one, no
  // address twice). Each unit keeps its own state, data flags, round
  // counter, events and faults; all share the line and its pacing.
  static std::unique_ptr<Service> start_pty(const std::vector<UnitSpec>& units,
                                            const ServiceOptions& opt, std::string& err);
  static std::unique_ptr<Service> start_tcp(const std::vector<UnitSpec>& units,
                                            const std::string& host, int port,
                                            const ServiceOptions& opt, std::string& err);
  static std::unique_ptr<Service> start_memory(const std::vector<UnitSpec>& units,
                                               const ServiceOptions& opt,
                                               std::unique_ptr<Port>& host_end, std::string& err);

  const std::string& endpoint() const;  // pty slave path, "tcp:127.0.0.1:PORT" or "memory"
  void stop();                          // also done by the destructor; joins the thread
  ~Service();

  // Runs f on the (first) unit while the service thread keeps off it.
  void inspect(const std::function<void(const Unit&)>& f) const;
  // The same for the unit at an address; false (f not run) when the line
  // has no unit there.
  bool inspect(int address, const std::function<void(const Unit&)>& f) const;
  // The units' addresses, in the order given.
  std::vector<int> addresses() const;
  // Hosts that have connected to the TCP listener so far.
  int connections() const;

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvsim
