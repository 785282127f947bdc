#pragma once
// The units on one simulated line: each with its address and its scenario,
// as several monitoring units share one RS-485 line. Read from the text
// form "ADDR" or "ADDR:SCENARIO" and checked as a whole (one unit per
// address).
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace norvsim {

struct UnitSpec {
  int address = -1;  // -1: the scenario's own address; else 0..255
  Scenario scenario;
  // What the scenario was given as (a built-in name or a file), for reports;
  // the scenario's name when empty.
  std::string source;

  // The address the unit answers at.
  int effective_address() const { return address >= 0 ? address : scenario.address; }
  const std::string& scenario_label() const { return source.empty() ? scenario.name : source; }
};

// "2" (the built-in default scenario at address 2) or "2:ac-outage" /
// "2:path/to/file.json" (the first colon ends the address; a file name may
// hold further colons). On error sets err to one line naming the text.
bool parse_unit_spec(const std::string& text, UnitSpec& out, std::string& err);

// One line's units: at least one, every address in 0..255 and no address
// twice. On error sets err to one line naming the units at fault.
bool check_unit_specs(const std::vector<UnitSpec>& units, std::string& err);

// Each text read with parse_unit_spec, then the whole checked.
bool parse_unit_specs(const std::vector<std::string>& texts, std::vector<UnitSpec>& out,
                      std::string& err);

}  // namespace norvsim
