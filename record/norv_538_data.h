#pragma once
#include <cstddef>
#include <cstdint>

#include "record/le_field.h"

// The device's data record: one packed structure of exactly 1712 bytes,
// little-endian, an external format (published, saved as history, reloaded
// from the host's cache). Every field lies at a fixed offset; the checks at
// the end of this file hold them there. All members are byte types (floats
// and 32-bit numbers are norv::le_f32 / norv::le_u32), so no field needs
// alignment and none is ever reached through a cast pointer.
//
// Sub-records are templates over their array capacities; each capacity is
// also returned by a static function, which is where the decoders take it.

#define NORV_PACKED __attribute__((packed))

template <uint8_t AirlockMax, uint8_t P40_43Size>
struct NORV_PACKED tele_c_pmbuspower_ac {
  static constexpr uint8_t AIRLOCK_MAX() { return AirlockMax; }
  static constexpr uint8_t P40_43_SIZE() { return P40_43Size; }

  norv::le_f32 tail[3];   // the three values after the channel blocks (AC analog)
  uint8_t channel_count;  // AC input channels, as the unit reports them
  uint8_t airlock_count;  // switch-status count, as received
  uint8_t airlock[AirlockMax];
  uint8_t p40_43_count;   // user-defined status count, as received
  uint8_t p40_43[P40_43Size];
  uint8_t tail_alarm[3];  // the three bytes after the channel blocks (AC alarm)
};

template <uint8_t P40_41Size, uint8_t P40_44Size>
struct NORV_PACKED tele_c_pmbuspower_ac_channel {
  static constexpr uint8_t P40_41_SIZE() { return P40_41Size; }
  static constexpr uint8_t p40_44_SIZE() { return P40_44Size; }

  norv::le_f32 a;        // phase A voltage, V
  norv::le_f32 b;        // phase B voltage, V
  norv::le_f32 c;        // phase C voltage, V
  norv::le_f32 f;        // frequency, Hz
  uint8_t p40_41_count;  // user-defined analog count, as received
  norv::le_f32 p40_41[P40_41Size];  // user-defined analog values (none at capacity 0)
  uint8_t alarm[4];      // per-channel alarm bytes of the AC alarm answer
  uint8_t p40_44_count;  // user-defined alarm count, as received
  uint8_t p40_44[P40_44Size];
};

template <uint8_t P41_41Size, uint8_t P41_43Size, uint8_t P41_44Size>
struct NORV_PACKED tele_c_pmbuspower_rc_channel {
  static constexpr uint8_t P41_41_SIZE() { return P41_41Size; }
  static constexpr uint8_t P41_43_SIZE() { return P41_43Size; }
  static constexpr uint8_t P41_44_SIZE() { return P41_44Size; }

  norv::le_f32 value;    // the module's value in the rectifier analog answer
  uint8_t p41_41_count;  // user-defined analog count, as received
  norv::le_f32 p41_41[P41_41Size];
  uint8_t status[3];     // the module's three status bytes
  uint8_t p41_43_count;  // user-defined status count, as received
  uint8_t p41_43[P41_43Size];
  uint8_t alarm;         // the module's alarm byte
  uint8_t p41_44_count;  // user-defined alarm count, as received
  uint8_t p41_44[P41_44Size];
};

template <uint8_t MSize, uint8_t NSize, uint8_t PSize, uint8_t AlertMSize, uint8_t AlertPSize>
struct NORV_PACKED tele_c_pmbuspower_dc {
  static constexpr uint8_t M_SIZE() { return MSize; }
  static constexpr uint8_t N_SIZE() { return NSize; }
  static constexpr uint8_t P_SIZE() { return PSize; }
  static constexpr uint8_t ALERT_M_SIZE() { return AlertMSize; }
  static constexpr uint8_t ALERT_P_SIZE() { return AlertPSize; }

  norv::le_f32 dc_v;  // DC total voltage, V
  norv::le_f32 dc_i;  // DC current, multiplied by dc_i_adjust
  uint8_t m_count;    // first value group count, as received
  norv::le_f32 m[MSize];
  uint8_t n_count;    // second value group count, as received
  norv::le_f32 n[NSize];
  uint8_t p_count;    // user-defined value count, as received
  norv::le_f32 p[PSize];
  uint8_t alarm;      // first data byte of the DC alarm answer
  uint8_t alert_m_count;
  uint8_t alert_m[AlertMSize];
  uint8_t alert_p_count;
  uint8_t alert_p[AlertPSize];
};

using norv_ac_t = tele_c_pmbuspower_ac<8, 3>;
using norv_ac_channel_t = tele_c_pmbuspower_ac_channel<0, 8>;
using norv_rc_channel_t = tele_c_pmbuspower_rc_channel<4, 1, 4>;
using norv_dc_t = tele_c_pmbuspower_dc<3, 6, 5, 64, 13>;

struct NORV_PACKED norv_538_Data_t {
  static constexpr int kAcChannels = 2;   // AC input channel entries
  static constexpr int kRcChannels = 40;  // rectifier module entries

  norv::le_u32 data_id;
  uint8_t reserved0[4];
  norv_ac_t acDist;
  uint8_t reserved1[7];
  norv_ac_channel_t acChannel[kAcChannels];
  norv::le_f32 rc_common;    // the value before the module count (rectifier analog)
  uint8_t rc_channel_count;  // modules as the unit reports them
  norv_rc_channel_t rcChannel[kRcChannels];
  uint8_t reserved2[4];
  norv_dc_t dcDist;
  uint8_t reserved3[7];
  uint8_t round_time[7];     // get_ttime of the last round completion
  uint8_t reserved4[4];
  norv_dc_t dcDist2;
  uint8_t reserved5[7];
};

// The layout is an external format: size and offsets are fixed.
static_assert(sizeof(norv_ac_t) == 29, "acDist is 29 bytes");
static_assert(sizeof(norv_ac_channel_t) == 30, "an AC channel entry is 30 bytes");
static_assert(sizeof(norv_rc_channel_t) == 32, "a module entry is 32 bytes");
static_assert(sizeof(norv_dc_t) == 147, "a DC sub-record is 147 bytes");
// The size of the record image: the one constant every reader, writer and
// check of an image (publish, history, cache, metrics, norv-record) uses.
constexpr std::size_t kNorvRecordSize = sizeof(norv_538_Data_t);
static_assert(kNorvRecordSize == 1712, "the record is 1712 bytes");
static_assert(alignof(norv_538_Data_t) == 1, "the record is packed");

static_assert(offsetof(norv_ac_t, channel_count) == 12, "");
static_assert(offsetof(norv_ac_t, airlock_count) == 13, "");
static_assert(offsetof(norv_ac_t, airlock) == 14, "");
static_assert(offsetof(norv_ac_t, p40_43_count) == 22, "");
static_assert(offsetof(norv_ac_t, p40_43) == 23, "");
static_assert(offsetof(norv_ac_t, tail_alarm) == 26, "");

static_assert(offsetof(norv_ac_channel_t, f) == 12, "");
static_assert(offsetof(norv_ac_channel_t, p40_41_count) == 16, "");
static_assert(offsetof(norv_ac_channel_t, alarm) == 17, "");
static_assert(offsetof(norv_ac_channel_t, p40_44_count) == 21, "");
static_assert(offsetof(norv_ac_channel_t, p40_44) == 22, "");

static_assert(offsetof(norv_rc_channel_t, p41_41_count) == 4, "");
static_assert(offsetof(norv_rc_channel_t, p41_41) == 5, "");
static_assert(offsetof(norv_rc_channel_t, status) == 21, "");
static_assert(offsetof(norv_rc_channel_t, p41_43_count) == 24, "");
static_assert(offsetof(norv_rc_channel_t, p41_43) == 25, "");
static_assert(offsetof(norv_rc_channel_t, alarm) == 26, "");
static_assert(offsetof(norv_rc_channel_t, p41_44_count) == 27, "");
static_assert(offsetof(norv_rc_channel_t, p41_44) == 28, "");

static_assert(offsetof(norv_dc_t, m_count) == 8, "");
static_assert(offsetof(norv_dc_t, m) == 9, "");
static_assert(offsetof(norv_dc_t, n_count) == 21, "");
static_assert(offsetof(norv_dc_t, n) == 22, "");
static_assert(offsetof(norv_dc_t, p_count) == 46, "");
static_assert(offsetof(norv_dc_t, p) == 47, "");
static_assert(offsetof(norv_dc_t, alarm) == 67, "");
static_assert(offsetof(norv_dc_t, alert_m_count) == 68, "");
static_assert(offsetof(norv_dc_t, alert_m) == 69, "");
static_assert(offsetof(norv_dc_t, alert_p_count) == 133, "");
static_assert(offsetof(norv_dc_t, alert_p) == 134, "");

static_assert(offsetof(norv_538_Data_t, acDist) == 8, "");
static_assert(offsetof(norv_538_Data_t, acChannel) == 44, "");
static_assert(offsetof(norv_538_Data_t, rc_common) == 104, "");
static_assert(offsetof(norv_538_Data_t, rc_channel_count) == 108, "");
static_assert(offsetof(norv_538_Data_t, rcChannel) == 109, "");
static_assert(offsetof(norv_538_Data_t, reserved2) == 1389, "");
static_assert(offsetof(norv_538_Data_t, dcDist) == 1393, "");
static_assert(offsetof(norv_538_Data_t, round_time) == 1547, "");
static_assert(offsetof(norv_538_Data_t, dcDist2) == 1558, "");
static_assert(offsetof(norv_538_Data_t, reserved5) == 1705, "");
