#pragma once
// The INFO of the unit's answers to the eight poll commands, built from the
// state of the power system. Every INFO starts with the data flag byte.
#include <cstdint>
#include <vector>

#include "sim/scenario.h"

namespace norvsim {

using Info = std::vector<uint8_t>;

// Data-flag bits: the switch status / the alarm status changed since the host
// last read it.
constexpr uint8_t kFlagStatus = 0x10;
constexpr uint8_t kFlagAlarm = 0x01;

// (0x40, 0x41): n, n blocks (a, b, c, f, U, U values), 3 tail values.
Info info_ac_analog(const AcGroup& ac, uint8_t flag);
// (0x40, 0x43): S, S switch bytes, U, U bytes.
Info info_ac_status(const AcGroup& ac, uint8_t flag);
// (0x40, 0x44): channel count, exactly two blocks (4 alarm bytes, X, X bytes,
// U, U bytes), 3 tail bytes. A channel the system lacks gives a block of
// zero alarm bytes with X = U = 0.
Info info_ac_alarm(const AcGroup& ac, uint8_t flag);
// (0x41, 0x41): group value, N, N blocks (value, U, U values). A module that
// is switched off (status[0] = 1) reports 0.
Info info_rc_analog(const RcGroup& rc, uint8_t flag);
// (0x41, 0x43): N, N blocks (3 status bytes, U, U bytes).
Info info_rc_status(const RcGroup& rc, uint8_t flag);
// (0x41, 0x44): N, N blocks (alarm byte, U, U bytes).
Info info_rc_alarm(const RcGroup& rc, uint8_t flag);
// (0x42, 0x41): [D,] per unit: voltage, current, M, M values, N, N values, P,
// P values.
Info info_dc_analog(const DcGroup& dc, uint8_t flag);
// (0x42, 0x44): [D,] per unit: alarm byte, A, A bytes, B, B bytes.
Info info_dc_alarm(const DcGroup& dc, uint8_t flag);

}  // namespace norvsim
