#pragma once
// The simulated monitoring unit: the state of the power system, the data
// flags, the round counter, the events and faults of its scenario, and the
// answer to every command frame that reaches it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/yd1363_frame.h"
#include "sim/answers.h"
#include "sim/faults.h"
#include "sim/scenario.h"
#include "sim/sim_log.h"

namespace norvsim {

// Groups by CID1.
enum Group { kAc = 0, kRc = 1, kDc = 2 };

// A control the unit carried out.
struct ControlRecord {
  uint8_t cid1 = 0, cid2 = 0;
  std::vector<uint8_t> data;
  std::string text;
};

// The log entry of a frame the unit (or no unit on a line) takes: a header
// that cannot be read, or a command for another address. Kind Silent, no
// unit named.
LogEntry unclaimed_entry(const yd1363::ParseResult& r);

class Unit {
 public:
  explicit Unit(Scenario sc);

  // The unit's answer to one frame found on the line (or to a frame error),
  // at t seconds since the unit started. Empty when the unit stays silent:
  // a frame whose header cannot be read, another address, or an injected
  // "no answer".
  Reply handle(const yd1363::ParseResult& r, double t);
  // Applies the events due at t seconds.
  void tick(double t);

  const Scenario& scenario() const { return sc_; }
  const System& system() const { return sys_; }
  uint8_t address() const { return address_; }
  void set_address(uint8_t a) { address_ = a; }
  int round() const { return round_; }
  uint8_t flag(Group g) const { return flags_[g]; }
  // A DC parameter set by (0x42, 0x48); false if never set.
  bool dc_param(uint8_t which, float& value) const;
  const std::vector<ControlRecord>& controls() const { return controls_; }
  const FaultInjector& faults() const { return faults_; }
  // Commands answered with RTN 0 and in all.
  int answered_ok() const { return answered_ok_; }

  // Receives every entry the unit reports, with the unit's address in it.
  LogFn log;

 private:
  // The answer to a command for this unit, before faults: RTN and INFO.
  // Changes the state as the command does (flags read, round counted,
  // control applied).
  struct Answer {
    uint8_t rtn = 0;
    Info info;
    std::string text;  // what the command was, for the log
  };
  Answer respond(const yd1363::ParseResult& r);
  // Runs a change of the state and sets the data flags of what it changed.
  template <typename F>
  void mutate(F&& change);
  void apply_events(bool by_round, double t);
  void emit(LogEntry e);
  Answer poll(uint8_t cid1, uint8_t cid2, const yd1363::Frame& f);
  Answer control(uint8_t cid1, uint8_t cid2, const yd1363::Frame& f);
  bool advances_round(uint8_t cid1, uint8_t cid2) const;

  Scenario sc_;
  System sys_;
  uint8_t address_;
  uint8_t flags_[3];
  int round_ = 0;
  bool ac_since_rc_ = false;  // an AC analog command came after the last rectifier analog
  double now_ = 0;
  std::vector<bool> event_done_;
  FaultInjector faults_;
  std::map<uint8_t, float> dc_params_;
  std::vector<ControlRecord> controls_;
  int answered_ok_ = 0;
};

}  // namespace norvsim
