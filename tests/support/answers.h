#pragma once
// Well-formed INFO fields of the monitoring unit's answers, as a unit sends
// them: the data flag byte first, then the data. Hand them to
// DeviceRig::answer. Every builder takes the flag; the other arguments have
// defaults that make a small, plausible answer.
#include <array>
#include <vector>

#include "tests/support/answer_builder.h"

namespace norvtest {

// Data-flag bits: ask for the switch status / the alarm status.
constexpr unsigned kFlagStatus = 0x10;
constexpr unsigned kFlagAlarm = 0x01;

// ---- AC distribution (0x40) ----

struct AcChannel {
  float a = 230.0f, b = 231.0f, c = 232.0f, f = 50.0f;
  std::vector<float> user;  // user-defined values (the record keeps none)
};

// (0x40, 0x41): n channels, each A, B, C, f and its user-defined values; then
// the three tail values. Size: 1 + 1 + sum(17 + 4U) + 12.
inline Bytes ac_analog(unsigned flag, const std::vector<AcChannel>& channels = {AcChannel{}, AcChannel{}},
                       std::array<float, 3> tail = {{1.0f, 2.0f, 3.0f}}) {
  Bytes b;
  b.u8(flag).u8(static_cast<unsigned>(channels.size()));
  for (const AcChannel& ch : channels) {
    b.f32(ch.a).f32(ch.b).f32(ch.c).f32(ch.f).u8(static_cast<unsigned>(ch.user.size()));
    for (float u : ch.user) b.f32(u);
  }
  for (float t : tail) b.f32(t);
  return b;
}

// (0x40, 0x43): S switch-status bytes, then U user-defined bytes.
inline Bytes ac_status(unsigned flag, const std::vector<unsigned>& airlock = {1, 0},
                       const std::vector<unsigned>& user = {0, 0, 0}) {
  Bytes b;
  b.u8(flag).u8(static_cast<unsigned>(airlock.size()));
  for (unsigned v : airlock) b.u8(v);
  b.u8(static_cast<unsigned>(user.size()));
  for (unsigned v : user) b.u8(v);
  return b;
}

struct AcAlarmChannel {
  std::array<unsigned, 4> alarm{{0, 0, 0, 0}};
  std::vector<unsigned> run;                              // X bytes, stepped over
  std::vector<unsigned> user = {0, 0, 0, 0, 0, 0, 0, 0};  // U bytes (8 fill p40_44)
};

// (0x40, 0x44): the channel count byte, exactly two channel blocks, then the
// three tail alarm bytes.
inline Bytes ac_alarm(unsigned flag, const std::array<AcAlarmChannel, 2>& channels = {},
                      std::array<unsigned, 3> tail = {{0, 0, 0}}, unsigned count_byte = 2) {
  Bytes b;
  b.u8(flag).u8(count_byte);
  for (const AcAlarmChannel& ch : channels) {
    for (unsigned v : ch.alarm) b.u8(v);
    b.u8(static_cast<unsigned>(ch.run.size()));
    for (unsigned v : ch.run) b.u8(v);
    b.u8(static_cast<unsigned>(ch.user.size()));
    for (unsigned v : ch.user) b.u8(v);
  }
  for (unsigned v : tail) b.u8(v);
  return b;
}

// ---- Rectifier modules (0x41) ----

struct RcModule {
  float value = 20.0f;
  std::vector<float> user;  // 4 values fill p41_41
};

// (0x41, 0x41): the group value, N, then N module blocks.
// Size: 6 + sum(5 + 4U).
inline Bytes rc_analog(unsigned flag, const std::vector<RcModule>& modules = {RcModule{}, RcModule{}},
                       float common = 53.5f) {
  Bytes b;
  b.u8(flag).f32(common).u8(static_cast<unsigned>(modules.size()));
  for (const RcModule& m : modules) {
    b.f32(m.value).u8(static_cast<unsigned>(m.user.size()));
    for (float u : m.user) b.f32(u);
  }
  return b;
}

struct RcStatusModule {
  std::array<unsigned, 3> status{{0, 0, 0}};
  std::vector<unsigned> user = {0};  // 1 byte fills p41_43
};

// (0x41, 0x43): the module count byte, then one block per module.
inline Bytes rc_status(unsigned flag,
                       const std::vector<RcStatusModule>& modules = {RcStatusModule{}, RcStatusModule{}}) {
  Bytes b;
  b.u8(flag).u8(static_cast<unsigned>(modules.size()));
  for (const RcStatusModule& m : modules) {
    for (unsigned v : m.status) b.u8(v);
    b.u8(static_cast<unsigned>(m.user.size()));
    for (unsigned v : m.user) b.u8(v);
  }
  return b;
}

struct RcAlarmModule {
  unsigned alarm = 0;
  std::vector<unsigned> user = {0, 0, 0, 0};  // 4 bytes fill p41_44
};

// (0x41, 0x44): the module count byte, then one block per module.
inline Bytes rc_alarm(unsigned flag,
                      const std::vector<RcAlarmModule>& modules = {RcAlarmModule{}, RcAlarmModule{}}) {
  Bytes b;
  b.u8(flag).u8(static_cast<unsigned>(modules.size()));
  for (const RcAlarmModule& m : modules) {
    b.u8(m.alarm).u8(static_cast<unsigned>(m.user.size()));
    for (unsigned v : m.user) b.u8(v);
  }
  return b;
}

// ---- DC distribution (0x42) ----

struct DcUnit {
  float v = 53.5f, i = 12.5f;
  std::vector<float> m = {1.0f, 2.0f}, n = {3.0f}, p;
};

// One unit's part of (0x42, 0x41). Size: 11 + 4(M + N + P).
inline Bytes dc_unit_analog(const DcUnit& u) {
  Bytes b;
  b.f32(u.v).f32(u.i).u8(static_cast<unsigned>(u.m.size()));
  for (float x : u.m) b.f32(x);
  b.u8(static_cast<unsigned>(u.n.size()));
  for (float x : u.n) b.f32(x);
  b.u8(static_cast<unsigned>(u.p.size()));
  for (float x : u.p) b.f32(x);
  return b;
}

struct DcAlarmUnit {
  unsigned alarm = 0;
  std::vector<unsigned> m = {0, 0}, p;
};

// One unit's part of (0x42, 0x44). Size: 3 + A + B.
inline Bytes dc_unit_alarm(const DcAlarmUnit& u) {
  Bytes b;
  b.u8(u.alarm).u8(static_cast<unsigned>(u.m.size()));
  for (unsigned x : u.m) b.u8(x);
  b.u8(static_cast<unsigned>(u.p.size()));
  for (unsigned x : u.p) b.u8(x);
  return b;
}

// Layout 1 (no unit count byte): the flag, then one unit's part.
inline Bytes dc_analog1(unsigned flag, const DcUnit& u = DcUnit{}) {
  return Bytes().u8(flag).append(dc_unit_analog(u));
}
inline Bytes dc_alarm1(unsigned flag, const DcAlarmUnit& u = DcAlarmUnit{}) {
  return Bytes().u8(flag).append(dc_unit_alarm(u));
}

// Layout 2: the flag, the unit count byte, then the units' parts. The count
// byte is given apart so that it can disagree with the parts carried.
inline Bytes dc_analog2(unsigned flag, unsigned count, const std::vector<DcUnit>& units) {
  Bytes b;
  b.u8(flag).u8(count);
  for (const DcUnit& u : units) b.append(dc_unit_analog(u));
  return b;
}
inline Bytes dc_alarm2(unsigned flag, unsigned count, const std::vector<DcAlarmUnit>& units) {
  Bytes b;
  b.u8(flag).u8(count);
  for (const DcAlarmUnit& u : units) b.append(dc_unit_alarm(u));
  return b;
}

// A well-formed answer to the poll command (cid1, cid2) with the given flag;
// DC answers in layout 1 or 2 (one unit). An empty INFO for other commands.
inline Bytes poll_answer(unsigned cid1, unsigned cid2, unsigned flag, int dc_layout = 1) {
  if (cid1 == 0x40 && cid2 == 0x41) return ac_analog(flag);
  if (cid1 == 0x40 && cid2 == 0x43) return ac_status(flag);
  if (cid1 == 0x40 && cid2 == 0x44) return ac_alarm(flag);
  if (cid1 == 0x41 && cid2 == 0x41) return rc_analog(flag);
  if (cid1 == 0x41 && cid2 == 0x43) return rc_status(flag);
  if (cid1 == 0x41 && cid2 == 0x44) return rc_alarm(flag);
  if (cid1 == 0x42 && cid2 == 0x41)
    return dc_layout == 1 ? dc_analog1(flag) : dc_analog2(flag, 1, {DcUnit{}});
  if (cid1 == 0x42 && cid2 == 0x44)
    return dc_layout == 1 ? dc_alarm1(flag) : dc_alarm2(flag, 1, {DcAlarmUnit{}});
  return Bytes();
}

}  // namespace norvtest
