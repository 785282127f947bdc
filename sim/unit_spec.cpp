/*
 * Turns texts such as "2:ac-outage" into the units of one line and checks them together. Each text
 * is split at its first colon, its address read and its scenario loaded; then the whole list is
 * checked for a missing unit, a bad address or two units answering at the same one. Results are
 * built in locals and moved out at the end, so a failed call leaves out as it was.
 */
#include "sim/unit_spec.h"

namespace norvsim {

namespace {

bool read_address(const std::string& s, int& out) {
  // Three digits at most keep x at 999 or less, so the sum can't overflow; "007" reads as 7, "256"
  // fails below.
  if (s.empty() || s.size() > 3) return false;
  int x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  if (x > 255) return false;
  out = x;
  return true;
}

std::string describe(const UnitSpec& u) {
  return std::to_string(u.effective_address()) + ":" + u.scenario_label();
}

}  // namespace

bool parse_unit_spec(const std::string& text, UnitSpec& out, std::string& err) {
  const auto colon = text.find(':');
  const std::string addr = text.substr(0, colon);
  const std::string scenario = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  int a = 0;
  if (!read_address(addr, a)) {
    err = "unit \"" + text + "\": expected ADDR or ADDR:SCENARIO with ADDR a number from 0 to 255";
    return false;
  }
  // "2:" is refused because an empty text would load the default scenario, which is what a bare
  // "2" asks for.
  if (colon != std::string::npos && scenario.empty()) {
    err = "unit \"" + text + "\": no scenario after the colon";
    return false;
  }
  UnitSpec u;
  u.address = a;
  u.source = scenario.empty() ? std::string("default") : scenario;
  std::string why;
  if (!load_scenario(scenario, u.scenario, why)) {
    err = "unit \"" + text + "\": " + why;
    return false;
  }
  out = std::move(u);
  return true;
}

bool check_unit_specs(const std::vector<UnitSpec>& units, std::string& err) {
  if (units.empty()) {
    err = "a line needs at least one unit";
    return false;
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].address < -1 || units[i].address > 255) {
      err = "unit address " + std::to_string(units[i].address) + " is out of range (0 to 255)";
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      // Compares the addresses answered at: a unit with -1 whose scenario has 2 clashes with an
      // explicit 2.
      if (units[j].effective_address() == units[i].effective_address()) {
        err = "address " + std::to_string(units[i].effective_address()) + " is taken twice (units " +
              describe(units[j]) + " and " + describe(units[i]) + "); each unit on a line needs its own";
        return false;
      }
    }
  }
  return true;
}

bool parse_unit_specs(const std::vector<std::string>& texts, std::vector<UnitSpec>& out,
                      std::string& err) {
  std::vector<UnitSpec> units;
  units.reserve(texts.size());
  for (const std::string& t : texts) {
    UnitSpec u;
    if (!parse_unit_spec(t, u, err)) return false;
    units.push_back(std::move(u));
  }
  if (!check_unit_specs(units, err)) return false;
  out = std::move(units);
  return true;
}

}  // namespace norvsim
