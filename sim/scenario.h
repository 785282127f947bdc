#pragma once
// A scenario: the power system behind the simulated monitoring unit, the
// changes it goes through (events) and the line faults to inject. Scenarios
// are JSON texts, built in (embedded from sim/scenarios/*.json at build time) or read from a file.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "record/le_field.h"

namespace norvsim {

// An analog value as it travels: four bytes of an IEEE 754 single, least
// significant byte first. A scenario may also give the unit's invalid marker
// (four equal bytes that are not zero).
using Value = norv::le_f32;

Value value_of(float f);
Value marker_value(uint8_t b);
// True when both hold the same four bytes.
bool same(const Value& x, const Value& y);

struct AcChannel {
  Value a = value_of(230.0f);  // phase voltages, V
  Value b = value_of(230.0f);
  Value c = value_of(230.0f);
  Value f = value_of(50.0f);   // frequency, Hz
  std::vector<Value> user;     // user-defined analog values
  std::array<uint8_t, 4> alarm{{0, 0, 0, 0}};  // per-channel alarm bytes
  std::vector<uint8_t> run;    // the run of X bytes in the alarm answer
  std::vector<uint8_t> user_alarm = std::vector<uint8_t>(8, 0);  // user-defined alarm bytes
};

struct AcGroup {
  bool present = false;
  std::vector<AcChannel> channels;
  std::array<Value, 3> tail{{value_of(0), value_of(0), value_of(0)}};  // after the channel blocks
  std::vector<uint8_t> switches;                                      // switch-status bytes
  std::vector<uint8_t> user_status = std::vector<uint8_t>(3, 0);      // user-defined status bytes
  std::array<uint8_t, 3> tail_alarm{{0, 0, 0}};                       // after the alarm blocks
};

struct Module {
  Value value = value_of(0.0f);  // output current, A
  std::vector<Value> user;       // user-defined analog values
  // status[0]: 0 on, 1 off; status[1]: 0 not limiting, 1 limiting;
  // status[2]: 0 float charge, 1 equalise charge, 2 test.
  std::array<uint8_t, 3> status{{0, 0, 0}};
  std::vector<uint8_t> user_status = std::vector<uint8_t>(1, 0);
  uint8_t alarm = 0;
  std::vector<uint8_t> user_alarm = std::vector<uint8_t>(4, 0);
};

struct RcGroup {
  bool present = false;
  Value group_value = value_of(53.5f);  // output voltage, V
  std::vector<Module> modules;
};

struct DcUnit {
  Value voltage = value_of(53.5f);  // V
  Value current = value_of(0.0f);   // load current, A
  std::vector<Value> m;  // first value group (battery currents)
  std::vector<Value> n;  // second value group (branch currents)
  std::vector<Value> p;  // user-defined values
  uint8_t alarm = 0;
  std::vector<uint8_t> alert_m;  // first alarm-byte group (fuses)
  std::vector<uint8_t> alert_p;  // user-defined alarm bytes
};

struct DcGroup {
  bool present = false;
  bool count_byte = false;  // answers carry the number of DC units before the units
  std::vector<DcUnit> units;
};

struct System {
  AcGroup ac;
  RcGroup rc;
  DcGroup dc;
};

// One change of a field, resolved from a path such as
// "ac.channels[0].user_alarm[3]" when the scenario is loaded.
struct Assignment {
  std::string path;
  // Exactly one of these is used, by the kind of field the path names.
  enum Kind { kValue, kByte, kValues, kBytes } kind = kValue;
  Value value{};
  uint8_t byte = 0;
  std::vector<Value> values;
  std::vector<uint8_t> bytes;
};

struct Event {
  // Due at a round number (>= 1) or at a time in seconds since the unit
  // started; one of the two is set (the other is -1).
  int round = -1;
  double time_s = -1;
  std::string note;
  std::vector<Assignment> set;
};

enum class FaultKind { NoAnswer, BadChecksum, Truncated, Noise, Split, Rtn };
const char* fault_kind_name(FaultKind k);

struct Fault {
  FaultKind kind = FaultKind::NoAnswer;
  int cid1 = -1;         // -1: any
  int cid2 = -1;         // -1: any
  double rate = 1.0;     // chance per matching answer
  int count = 0;         // 0: no limit; else fires at most this often
  int from_round = 0;    // only once the round counter has reached this
  int noise_bytes = 8;   // Noise: bytes before the frame
  int pieces = 3;        // Split: number of pieces
  int gap_ms = 300;      // Split: pause between pieces
  uint8_t rtn = 0x06;    // Rtn: the return code sent instead of the answer
  int keep_percent = 50; // Truncated: share of the frame that is sent
};

struct Scenario {
  std::string name;
  std::string description;
  uint8_t version = 0x20;
  uint8_t address = 1;
  int reply_delay_ms = 0;  // time the unit takes before it answers
  uint32_t seed = 1;       // for faults at a rate and for noise bytes
  System system;
  std::vector<Event> events;
  std::vector<Fault> faults;
};

// Limits a scenario is checked against (they keep every answer within the
// frame's 2047 INFO bytes).
constexpr int kMaxAcChannels = 2;
constexpr int kMaxModules = 60;
constexpr int kMaxDcUnits = 2;
constexpr int kMaxModuleUserValues = 6;
constexpr int kMaxSmallGroup = 16;   // other per-block value and byte groups
constexpr int kMaxAlertM = 128;
constexpr int kMaxAlertP = 32;

// Parses a scenario from JSON text. origin names the text in messages (a file
// name or "built-in scenario NAME"). On error returns false and sets err to
// one line: origin, the key path and what is wrong.
bool parse_scenario(const std::string& text, const std::string& origin, Scenario& out,
                    std::string& err);

// "" or a built-in name gives the built-in scenario; anything else is read as
// a file path.
bool load_scenario(const std::string& name_or_path, Scenario& out, std::string& err);

struct BuiltinScenario {
  const char* name;
  const char* text;  // the JSON text, identical to sim/scenarios/NAME.json
};
// The built-in scenarios, "default" first.
const std::vector<BuiltinScenario>& builtin_scenarios();
// The JSON text of a built-in scenario, or nullptr.
const char* builtin_scenario_text(const std::string& name);

// Applies an assignment to a system. Returns false (and sets err) when the
// path does not name a field of this system or the value does not fit it.
bool apply_assignment(System& sys, const Assignment& a, std::string& err);

}  // namespace norvsim
