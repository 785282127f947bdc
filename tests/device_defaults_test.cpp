// What each level of the device chain sets at construction: the protocol
// driver alone and the device class made by the factory differ in has_dc.
#include <gtest/gtest.h>

#include <vector>

#include "device/norv_538.h"
#include "device/pmbuspower_538.h"

namespace {

// The protocol driver level, made on its own.
using bare_driver = pmbuspower_538<norv_538_Data_t, 5535>;

template <typename D>
void expect_driver_defaults(const D& d) {
  EXPECT_EQ(d.control_result, -1);
  EXPECT_EQ(d.cmd_data, 1);
  EXPECT_EQ(d.rc_data_flag, 0);
  EXPECT_TRUE(d.has_ac);
  EXPECT_EQ(d.no_dc_number, -1);
  EXPECT_TRUE(d.has_a);
  EXPECT_TRUE(d.has_b);
  EXPECT_TRUE(d.has_c);
  EXPECT_EQ(d.dc_i_adjust, 1);
  EXPECT_EQ(d.b_mode, 1);
  EXPECT_EQ(d.baud_rate, 9600);
  EXPECT_EQ(d.protocol_ver, 0x20);
  EXPECT_TRUE(d.alarm_ids.empty());
  EXPECT_TRUE(d.signal_names.empty());
  const auto* b = reinterpret_cast<const unsigned char*>(&d.record);
  EXPECT_EQ(std::vector<unsigned char>(b, b + sizeof d.record), std::vector<unsigned char>(1712, 0));
}

TEST(DeviceDefaults, ProtocolDriverAloneHasNoDc) {
  const bare_driver d;
  expect_driver_defaults(d);
  EXPECT_FALSE(d.has_dc);
  EXPECT_EQ(d.DeviceType(), "");
}

TEST(DeviceDefaults, DeviceClassHasDcAndItsTypeName) {
  const norv_538 d;
  expect_driver_defaults(d);
  EXPECT_TRUE(d.has_dc);
  EXPECT_EQ(d.DeviceType(), "norv_538");
}

}  // namespace
