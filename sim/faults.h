#pragma once
// Line faults: which answer a fault strikes, and what the line then carries.
#include <cstdint>
#include <random>
#include <vector>

#include "sim/scenario.h"

namespace norvsim {

// One stretch of bytes to put on the line, after a pause.
struct Piece {
  int delay_ms = 0;
  std::vector<uint8_t> bytes;
};

// What the unit sends for one command: nothing, or pieces in order.
struct Reply {
  std::vector<Piece> pieces;
  bool empty() const { return pieces.empty(); }
  // All bytes, pauses left out.
  std::vector<uint8_t> joined() const;
};

class FaultInjector {
 public:
  FaultInjector(std::vector<Fault> faults, uint32_t seed);

  // The fault that strikes the answer to (cid1, cid2) in the given round, or
  // nullptr. Faults are tried in their order; the first that fires wins, and
  // each fault at a rate below 1 draws from the seeded generator.
  const Fault* choose(int cid1, int cid2, int round);

  // The line's bytes for an encoded answer frame, with f (may be nullptr)
  // applied. NoAnswer and Rtn are decided before the answer is built, so
  // here they leave the frame as it is.
  Reply shape(const Fault* f, const std::vector<uint8_t>& frame);

  // Times each fault has fired, in the scenario's order.
  const std::vector<int>& fired() const { return fired_; }

 private:
  std::vector<Fault> faults_;
  std::vector<int> fired_;
  std::mt19937 rng_;
};

}  // namespace norvsim
