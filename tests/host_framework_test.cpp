// The host framework's own behaviour: initialisation, the sink, defaults of
// the base classes, and get_ttime.
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/smd_controller.h"
#include "host/smd_spdevice.h"
#include "host/smd_types.h"
#include "tests/support/device_rig.h"
#include "tests/support/recording_sink.h"

namespace {

using norvtest::json;
using norvtest::RecordingSink;

// A device with the framework's defaults only, recording what InitSetting saw.
class PlainDevice : public SMDSPDevice {
 public:
  // Copies threshold_levels at the moment of the call. Read after Init returned, the member could
  // not tell lists filled before this hook from lists filled after it.
  bool InitSetting(const Json::Value& config) override {
    levels_at_init = threshold_levels;
    seen = config;
    return true;
  }
  std::map<std::string, int> levels_at_init;
  Json::Value seen;
};

TEST(HostInit, ThresholdListsAreFilledBeforeInitSetting) {
  RecordingSink sink;
  auto ctl = std::make_shared<SMDController>(&sink);
  PlainDevice d;
  // Numbers are given as strings. "2" becomes level 2 and "47.5" becomes 47.5f; "x" and "abc"
  // become 0; an entry that is not an object adds no level.
  const auto cfg = json(R"({"thresholdSetting":{
      "210600320010":{"AlarmLevel":"2","Threshold":"47.5"},
      "220600120010":{"AlarmLevel":"x"},
      "220600130010":{"Threshold":"abc"},
      "bad":"not an object"}})");
  ASSERT_TRUE(d.Init(ctl, 42, cfg));
  EXPECT_EQ(d.data_id, 42u);
  EXPECT_EQ(d.DataId(), 42u);
  // at() throws when the key is absent, so this line also fails if the list was still empty when
  // InitSetting ran.
  EXPECT_EQ(d.levels_at_init.at("210600320010"), 2);
  // 47.5 has an exact float form, so plain equality is enough here.
  EXPECT_EQ(d.threshold_values.at("210600320010"), 47.5f);
  EXPECT_EQ(d.threshold_levels.at("220600120010"), 0) << "a level that is no number is 0";
  // Each list gets a key only when its own field was in the entry. count() asks without inserting,
  // which operator[] would do.
  EXPECT_EQ(d.threshold_values.count("220600120010"), 0u);
  EXPECT_EQ(d.threshold_values.at("220600130010"), 0.0f);
  EXPECT_EQ(d.threshold_levels.count("220600130010"), 0u);
  EXPECT_EQ(d.threshold_levels.count("bad"), 0u);
  EXPECT_EQ(d.seen, cfg);
}

TEST(HostReports, EveryReportReachesTheSinkInOrder) {
  RecordingSink sink;
  auto ctl = std::make_shared<SMDController>(&sink);
  PlainDevice d;
  d.Init(ctl, 3, Json::Value(Json::objectValue));
  const unsigned char rec[3] = {1, 2, 3};
  // The order of these calls fixes the indexes used below: SendSP is calls[0], CheckThresholdBool
  // calls[1], DoBatchCheckThreshold calls[4]. That holds only while Init records nothing ahead of
  // them.
  d.SendSP(5535, rec, 3, false);
  d.CheckThresholdBool(4, "k", "id", "v", "n", true, 9);
  d.CheckAOReport("ao", 1.5f);
  d.CheckThreshold("ao", "", 1.5f, 1);
  d.DoBatchCheckThreshold({rule_value{"k", "id", 2.0f, 1}});
  d.SaveDeviceHistory(rec, 3);
  d.Reset();
  EXPECT_EQ(sink.device_ops(),
            (std::vector<std::string>{"SendSP", "CheckThresholdBool", "CheckAOReport",
                                      "CheckThreshold", "DoBatchCheckThreshold",
                                      "SaveDeviceHistory", "Reset"}));
  const auto& tb = sink.calls[1];
  EXPECT_EQ(tb.level, 4);
  EXPECT_EQ(tb.key, "k");
  EXPECT_EQ(tb.signal_id, "id");
  EXPECT_EQ(tb.value, "v");
  EXPECT_EQ(tb.name, "n");
  EXPECT_TRUE(tb.flag);
  EXPECT_EQ(tb.number, 9);
  EXPECT_EQ(sink.calls[0].data_id, 5535);
  EXPECT_EQ(sink.calls[0].device_id, 3u);
  EXPECT_EQ(sink.calls[0].bytes, std::vector<unsigned char>(rec, rec + 3));
  ASSERT_EQ(sink.calls[4].rules.size(), 1u);
  EXPECT_EQ(sink.calls[4].rules[0].signal_id, "id");
}

TEST(HostReports, WithoutAControllerReportsGoNowhere) {
  // Init is not called, so the device has no controller. The two reports that return a result must
  // give false; Reset only has to return.
  PlainDevice d;
  const unsigned char rec[1] = {0};
  EXPECT_FALSE(d.SendSP(5535, rec, 1, false));
  EXPECT_FALSE(d.CheckThresholdBool(1, "k", "i", "v", "n", true, 1));
  d.Reset();
}

TEST(HostDefaults, BaseOperations) {
  PlainDevice d;
  // A try block is used because the message is compared as well as the type. An exception of
  // another type leaves the test body and GoogleTest reports it as a failure.
  try {
    d.Get_Value(0, "anything");
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
  EXPECT_FALSE(d.LoadFromCache(std::string(1712, '\0')));
  // Starts at 7, a value the call would hardly produce, so finding 7 afterwards shows that the
  // base left the output length alone.
  int out_len = 7;
  EXPECT_EQ(d.DeviceIoControl(1, nullptr, 0, nullptr, 0, out_len), -1);
  EXPECT_EQ(out_len, 7);
  EXPECT_EQ(d.GetChildVDevice(1), nullptr);
  EXPECT_TRUE(d.GetAllChildVDevices().empty());
  EXPECT_FALSE(d.UseControllerDb());
  EXPECT_FALSE(d.IsStalled());
}

// The text form of LoadFromCache hands exactly the text's bytes on.
class CacheProbe : public SMDSPDevice {
 public:
  using SMDSPDevice::LoadFromCache;
  // Declaring this overload hides the base's overloads of the same name; the using declaration
  // above brings the text form back. The bytes are copied, so got does not depend on the caller's
  // buffer.
  bool LoadFromCache(const unsigned char* data, int len) override {
    got.assign(data, data + len);
    return true;
  }
  std::vector<unsigned char> got;
};

TEST(HostDefaults, TextFormOfLoadFromCacheKeepsEveryByte) {
  CacheProbe d;
  // The length 4 is needed: built from the literal alone, the string would end at the zero byte
  // and hold just "a".
  const std::string image("a\0b\xff", 4);
  EXPECT_TRUE(d.LoadFromCache(image));
  EXPECT_EQ(d.got, (std::vector<unsigned char>{'a', 0, 'b', 0xff}));
}

TEST(GetTtime, SevenBytesYearLittleEndianFirst) {
  using boost::posix_time::ptime;
  using boost::posix_time::time_duration;
  // 2026 is 0x07EA, so the low byte 0xEA comes first and 0x07 second; month, day, hour, minute and
  // second take one byte each.
  const ptime t(boost::gregorian::date(2026, 12, 18), time_duration(8, 5, 59));
  const auto b = get_ttime(t);
  const std::array<unsigned char, 7> want = {0xEA, 0x07, 12, 18, 8, 5, 59};
  EXPECT_EQ(b, want);
  const std::array<unsigned char, 7> zero{};
  // A time that is not a date has no fields to read, and the expected result is seven zero bytes.
  EXPECT_EQ(get_ttime(ptime(boost::posix_time::not_a_date_time)), zero);
}

}  // namespace
