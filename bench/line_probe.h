#pragma once
// The layout of the file the line probe (bench/line_probe.cpp) keeps its
// counts in; the bench maps or reads the same file. Host byte order.
#include <cstdint>

constexpr int kProbeMaxFd = 256;
constexpr int kProbeBins = 20001;  // 0 .. 20000 us, the last one "and more"

struct ProbeFd {
  std::uint64_t bytes_in;
  std::uint64_t bytes_out;
};

struct ProbeShared {
  ProbeFd fd[kProbeMaxFd];
  std::uint64_t turnaround_us[kProbeBins];
  // The same for the first command of a device's round only (a command
  // frame with CID1 0x40, CID2 0x41: the round's first query), where the
  // host ends the last round and gives the next turn.
  std::uint64_t round_start_us[kProbeBins];
};
