// The record's byte layout: an external format, so offsets and byte order
// are checked on the bytes themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "device/norv_538.h"
#include "record/norv_538_data.h"

namespace {

// Pins down norv_538_Data_t as a byte image: field offsets, total size, array capacities, byte
// order and the zeroed start state. bytes views a record as unsigned char, which may alias any
// object, so the tests see what is stored and not only what the accessors return. The view points
// into the record and is valid only as long as the record lives.
const unsigned char* bytes(const norv_538_Data_t& r) {
  return reinterpret_cast<const unsigned char*>(&r);
}

// Offsets are measured on a real object as address differences. Many are not multiples of four,
// for example 109 for the first module's float, so padding added for alignment would shift the
// fields behind it and fail here.
TEST(Record, FieldOffsets) {
  norv_538_Data_t r{};
  const auto* base = bytes(r);
  // Both pointers are to unsigned char, so the difference counts bytes; p must point into r.
  auto at = [&](const void* p) { return static_cast<const unsigned char*>(p) - base; };
  struct Case {
    const char* field;
    std::ptrdiff_t got, want;
  };
  const std::vector<Case> cases = {
      {"data_id", at(&r.data_id), 0},
      {"acDist.tail", at(&r.acDist.tail), 8},
      {"acDist.channel_count", at(&r.acDist.channel_count), 20},
      {"acDist.airlock", at(&r.acDist.airlock), 22},
      {"acDist.p40_43", at(&r.acDist.p40_43), 31},
      {"acDist.tail_alarm", at(&r.acDist.tail_alarm), 34},
      {"acChannel[0].a", at(&r.acChannel[0].a), 44},
      {"acChannel[0].p40_44", at(&r.acChannel[0].p40_44), 66},
      {"acChannel[1].a", at(&r.acChannel[1].a), 74},
      {"acChannel[1].f", at(&r.acChannel[1].f), 86},
      {"acChannel[1].p40_44", at(&r.acChannel[1].p40_44), 96},
      {"rc_common", at(&r.rc_common), 104},
      {"rc_channel_count", at(&r.rc_channel_count), 108},
      {"rcChannel[0].value", at(&r.rcChannel[0].value), 109},
      {"rcChannel[0].p41_44", at(&r.rcChannel[0].p41_44), 137},
      {"rcChannel[39].value", at(&r.rcChannel[39].value), 109 + 32 * 39},
      {"rcChannel[39].p41_44", at(&r.rcChannel[39].p41_44), 109 + 32 * 39 + 28},
      {"dcDist.dc_v", at(&r.dcDist.dc_v), 1393},
      {"dcDist.dc_i", at(&r.dcDist.dc_i), 1397},
      {"dcDist.m", at(&r.dcDist.m), 1402},
      {"dcDist.n", at(&r.dcDist.n), 1415},
      {"dcDist.p", at(&r.dcDist.p), 1440},
      {"dcDist.alarm", at(&r.dcDist.alarm), 1460},
      {"dcDist.alert_m", at(&r.dcDist.alert_m), 1462},
      {"dcDist.alert_p", at(&r.dcDist.alert_p), 1527},
      {"round_time", at(&r.round_time), 1547},
      {"dcDist2.dc_v", at(&r.dcDist2.dc_v), 1558},
      {"dcDist2.alert_p", at(&r.dcDist2.alert_p), 1692},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
  // The last field listed ends at 1692 + 13 = 1705. The total also covers the seven bytes behind
  // it, which no offset above would catch.
  EXPECT_EQ(sizeof(norv_538_Data_t), 1712u);
}

// The capacities must agree with the offsets: p40_44 of the second AC channel starts at 96 and
// holds 8 bytes, which ends at 104, where rc_common begins. A capacity of zero is valid and takes
// no room.
TEST(Record, CapacityFunctions) {
  EXPECT_EQ(norv_ac_t::AIRLOCK_MAX(), 8);
  EXPECT_EQ(norv_ac_t::P40_43_SIZE(), 3);
  EXPECT_EQ(norv_ac_channel_t::P40_41_SIZE(), 0);
  EXPECT_EQ(norv_ac_channel_t::p40_44_SIZE(), 8);
  EXPECT_EQ(norv_rc_channel_t::P41_41_SIZE(), 4);
  EXPECT_EQ(norv_rc_channel_t::P41_43_SIZE(), 1);
  EXPECT_EQ(norv_rc_channel_t::P41_44_SIZE(), 4);
  EXPECT_EQ(norv_dc_t::M_SIZE(), 3);
  EXPECT_EQ(norv_dc_t::N_SIZE(), 6);
  EXPECT_EQ(norv_dc_t::P_SIZE(), 5);
  EXPECT_EQ(norv_dc_t::ALERT_M_SIZE(), 64);
  EXPECT_EQ(norv_dc_t::ALERT_P_SIZE(), 13);
}

// Offsets 74 and 1393 are not multiples of four, so the accessors must work without alignment. As
// IEEE 754 bits 230.0f is 0x43660000 and is stored as 00 00 66 43; 53.5f is 0x42560000 and is
// stored as 00 00 56 42.
TEST(Record, FloatsAreLittleEndianAtUnalignedOffsets) {
  norv_538_Data_t r{};
  r.acChannel[1].a.set(230.0f);
  r.dcDist.dc_v.set(53.5f);
  const auto* b = bytes(r);
  const std::vector<unsigned char> v230 = {0x00, 0x00, 0x66, 0x43};
  const std::vector<unsigned char> v535 = {0x00, 0x00, 0x56, 0x42};
  EXPECT_EQ(std::vector<unsigned char>(b + 74, b + 78), v230);
  EXPECT_EQ(std::vector<unsigned char>(b + 1393, b + 1397), v535);
  EXPECT_EQ(r.acChannel[1].a.get(), 230.0f);
  EXPECT_EQ(r.dcDist.dc_v.get(), 53.5f);
  // Four different bytes make the order visible: the lowest, 0x04, comes first and the highest,
  // 0x01, last.
  r.data_id.set(0x01020304u);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(r.data_id.get(), 0x01020304u);
}

TEST(Record, RawBytesTravelUnchanged) {
  // A NaN payload or a marker pattern copied with set_bytes keeps its bits.
  norv::le_f32 f{};
  // Read low byte first this is 0x7FC00001, a quiet NaN with an extra low bit set.
  const unsigned char nan_bits[4] = {0x01, 0x00, 0xC0, 0x7F};
  f.set_bytes(nan_bits);
  EXPECT_TRUE(std::isnan(f.get()));
  // Compared as bytes, because NaN is unequal even to itself and isnan would not notice a lost
  // payload bit.
  EXPECT_EQ(std::memcmp(f.b, nan_bits, 4), 0);
}

// Compares every byte, so reserved areas and the gaps between named fields must be zero too.
// Checking fields one by one would miss those.
TEST(Record, NewDeviceRecordIsAllZero) {
  norv_538 dev;
  const auto* b = bytes(dev.record);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 1712), std::vector<unsigned char>(1712, 0));
}

}  // namespace
