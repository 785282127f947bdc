#pragma once
// A norv_538 device as the fuzz targets drive it: wired to a controller with
// a sink that accepts every report, on an in-memory line whose far end is
// drained after every step, with its diagnostic lines on standard output
// sent to /dev/null. Checks of the record that every target applies after
// every step abort on a violation, so libFuzzer reports it as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/json.h>

#include "device/norv_538.h"
#include "host/host_sink.h"
#include "host/line.h"
#include "host/port.h"
#include "host/smd_controller.h"
#include "record/norv_538_data.h"

// The checks themselves are left out of the coverage: their loops over the
// record would only slow the fuzzer and add features that say nothing about
// the code under test.
#if defined(__clang__)
#define NORV_FUZZ_CHECK __attribute__((no_sanitize("coverage")))
#else
#define NORV_FUZZ_CHECK
#endif

namespace norvfuzz {

// The device's own lines on standard output are part of its behaviour but
// only slow a fuzzer down.
inline void quiet_stdout() {
  static const bool done = [] {
    std::fflush(stdout);
    return std::freopen("/dev/null", "w", stdout) != nullptr;
  }();
  (void)done;
}

// The signal IDs of the analog rules (a rule runs when its level is not 0).
constexpr const char* kAnalogRuleIds[] = {"220600120010", "220600130010", "220600140010",
                                          "220600160010", "220600170010", "210600320010",
                                          "210600330010", "210600340010"};

// Which groups' answers have reached process_payload since the last clear.
enum GroupBit : unsigned { kAcBit = 1, kRcBit = 2, kDcBit = 4 };

class FuzzDevice : public norv_538 {
 public:
  // Ends the command in flight as a time-out does.
  void time_out() {
    if (IsProcessing()) OnAnswerTimeout();
  }
  bool process_payload() override {
    const int s = cmd_state;
    if (s >= 0 && s <= 2) groups |= kAcBit;
    if (s >= 4 && s <= 6) groups |= kRcBit;
    if (s == 7 || s == 8) groups |= kDcBit;
    return norv_538::process_payload();
  }
  // Lets the next RefreshStatus start a round: the last one is made older
  // than the two-second gate.
  void open_gate() {
    last_round_time = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(3);
  }
  unsigned groups = 0;
};

struct Harness {
  explicit Harness(unsigned int id = 1) : Harness(id, make_memory_pair()) {}
  Harness(unsigned int id, std::pair<std::unique_ptr<Port>, std::unique_ptr<Port>> pair)
      : controller(std::make_shared<SMDController>(&sink)),
        unit(std::move(pair.second)),
        line("fuzz", std::move(pair.first)) {
    quiet_stdout();
    // The device alone on a line, as a site seats it.
    line.AddDevice(&dev);
    line.Open();
    dev.Init(controller, id, Json::Value(Json::objectValue));
  }
  // Reads and drops what the device wrote, so the line never fills up.
  void drain() {
    unsigned char buf[4096];
    while (unit->read_some(buf, sizeof buf) > 0) {
    }
  }

  HostSink sink;
  std::shared_ptr<SMDController> controller;
  std::unique_ptr<Port> unit;
  FuzzDevice dev;
  Line line;
};

NORV_FUZZ_CHECK inline bool all_zero(const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

[[noreturn]] inline void violation(const char* what) {
  std::fprintf(stderr, "record check failed: %s\n", what);
  std::abort();
}

// The reserved ranges are never written; the data id is the device's.
NORV_FUZZ_CHECK inline void check_reserved(const norv_538_Data_t& r, unsigned int data_id) {
  if (r.data_id.get() != data_id) violation("data_id changed");
  if (!all_zero(r.reserved0, sizeof r.reserved0) || !all_zero(r.reserved1, sizeof r.reserved1) ||
      !all_zero(r.reserved2, sizeof r.reserved2) || !all_zero(r.reserved3, sizeof r.reserved3) ||
      !all_zero(r.reserved4, sizeof r.reserved4) || !all_zero(r.reserved5, sizeof r.reserved5))
    violation("a reserved byte is not zero");
}

// Byte ranges of the record each group's answers fill.
struct Range {
  std::size_t begin, end;
};
NORV_FUZZ_CHECK inline bool in_ranges(std::size_t i, unsigned groups) {
  using R = norv_538_Data_t;
  const Range ac{offsetof(R, acDist), offsetof(R, rc_common)};
  const Range rc{offsetof(R, rc_common), offsetof(R, reserved2)};
  const Range dc1{offsetof(R, dcDist), offsetof(R, reserved3)};
  const Range dc2{offsetof(R, dcDist2), offsetof(R, reserved5)};
  const Range stamp{offsetof(R, round_time), offsetof(R, reserved4)};
  auto in = [i](const Range& r) { return i >= r.begin && i < r.end; };
  if (in(stamp)) return true;  // every completed round stamps it
  if ((groups & kAcBit) && in(ac)) return true;
  if ((groups & kRcBit) && in(rc)) return true;
  if ((groups & kDcBit) && (in(dc1) || in(dc2))) return true;
  return false;
}

// Nothing outside the sub-records of the groups whose answers were decoded
// changed since `before`.
NORV_FUZZ_CHECK inline void check_changes(const norv_538_Data_t& before,
                                          const norv_538_Data_t& after, unsigned groups) {
  if (std::memcmp(&before, &after, sizeof before) == 0) return;
  const auto* b = reinterpret_cast<const uint8_t*>(&before);
  const auto* a = reinterpret_cast<const uint8_t*>(&after);
  for (std::size_t i = 0; i < kNorvRecordSize; ++i)
    if (a[i] != b[i] && !in_ranges(i, groups)) {
      std::fprintf(stderr, "record byte %zu changed by an answer of groups %u\n", i, groups);
      std::abort();
    }
}

// The device's settings that no answer, control or cache image may change
// (they lie beside the record, where an overrun of it would land).
struct Settings {
  explicit Settings(const FuzzDevice& d)
      : b_mode(d.b_mode), has_ac(d.has_ac), has_dc(d.has_dc), has_a(d.has_a), has_b(d.has_b),
        has_c(d.has_c), dc_i_adjust(d.dc_i_adjust), cmd_data(d.cmd_data),
        protocol_ver(d.protocol_ver), address(d.address), data_id(d.data_id) {}
  bool operator==(const Settings& o) const {
    return b_mode == o.b_mode && has_ac == o.has_ac && has_dc == o.has_dc && has_a == o.has_a &&
           has_b == o.has_b && has_c == o.has_c && dc_i_adjust == o.dc_i_adjust &&
           cmd_data == o.cmd_data && protocol_ver == o.protocol_ver && address == o.address &&
           data_id == o.data_id;
  }
  int b_mode;
  bool has_ac, has_dc, has_a, has_b, has_c;
  int dc_i_adjust;
  unsigned char cmd_data, protocol_ver, address;
  unsigned int data_id;
};

// A cache image from fuzz bytes as the host hands it over once it has
// checked it: the device's data id, the reserved ranges zero.
inline void make_cache_image(const uint8_t* bytes, std::size_t n, unsigned int data_id,
                             norv_538_Data_t& out) {
  std::memset(static_cast<void*>(&out), 0, sizeof out);
  if (n > 0) std::memcpy(static_cast<void*>(&out), bytes, n < sizeof out ? n : sizeof out);
  out.data_id.set(data_id);
  std::memset(out.reserved0, 0, sizeof out.reserved0);
  std::memset(out.reserved1, 0, sizeof out.reserved1);
  std::memset(out.reserved2, 0, sizeof out.reserved2);
  std::memset(out.reserved3, 0, sizeof out.reserved3);
  std::memset(out.reserved4, 0, sizeof out.reserved4);
  std::memset(out.reserved5, 0, sizeof out.reserved5);
}

}  // namespace norvfuzz
