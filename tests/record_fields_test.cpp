// The record's field table and its two printed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "record/norv_538_data.h"
#include "tests/support/json_text.h"
#include "common/json_out.h"
#include "record/record_fields.h"

namespace {

using norvtest::strict_json;

using norv::FieldKind;
using norv::RecordField;

// Checks the field table against the record's layout, then the JSON, table and single-field text
// that are rendered from a raw byte image. The tests write known bytes at fixed offsets and look
// for the resulting values in the output, so a wrong offset or size shows up as a wrong value. The
// table tests reach single entries through find, which compares full paths such as
// "acChannel[1].f" and gives nullptr when none matches. Its result points at the table's own
// entry, not a copy.
const norv::RecordField* find(const std::string& path) {
  for (const auto& f : norv::record_fields())
    if (f.path() == path) return &f;
  return nullptr;
}

// Goes through le_f32 so that the image gets the record's byte order. The copy is bytewise because
// offsets such as 109 are not aligned for a float; off + 4 must stay within the image.
void put_f32(std::vector<unsigned char>& img, std::size_t off, float v) {
  norv::le_f32 f;
  f.set(v);
  std::memcpy(&img[off], f.b, 4);
}

// Each field must start where the one before it ended, so a gap, an overlap or a swapped pair
// fails at that field. Zero-size fields pass without moving next: acChannel[0].p40_41 and the
// alarm after it both start at 61.
TEST(RecordFields, TheTableCoversEveryByteOnceInOrder) {
  std::size_t next = 0;
  for (const auto& f : norv::record_fields()) {
    EXPECT_EQ(f.offset, next) << f.path();
    next = f.offset + f.size();
  }
  EXPECT_EQ(next, kNorvRecordSize);
  EXPECT_EQ(sizeof(norv_538_Data_t), kNorvRecordSize);
}

// The offsets here are written out independently of the table. The AC channels are 30 bytes apart
// (44 and 74) and the modules 32, so rcChannel[39].value sits at 109 + 1248 = 1357.
TEST(RecordFields, FieldsSitAtTheirOffsets) {
  struct Case {
    const char* path;
    std::size_t offset;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"data_id", 0, 4},
      {"acDist.tail", 8, 12},
      {"acDist.channel_count", 20, 1},
      {"acDist.airlock", 22, 8},
      {"acDist.tail_alarm", 34, 3},
      {"acChannel[0].a", 44, 4},
      {"acChannel[1].a", 74, 4},
      {"acChannel[1].f", 86, 4},
      {"acChannel[0].p40_41", 61, 0},
      {"acChannel[0].alarm", 61, 4},
      {"acChannel[1].p40_44", 96, 8},
      {"rc_common", 104, 4},
      {"rc_channel_count", 108, 1},
      {"rcChannel[0].value", 109, 4},
      {"rcChannel[0].status", 130, 3},
      {"rcChannel[0].alarm", 135, 1},
      {"rcChannel[39].value", 109 + 32 * 39, 4},
      {"rcChannel[39].p41_44", 109 + 32 * 39 + 28, 4},
      {"dcDist.dc_v", 1393, 4},
      {"dcDist.dc_i", 1397, 4},
      {"dcDist.alarm", 1460, 1},
      {"dcDist.alert_m", 1462, 64},
      {"dcDist.alert_p", 1527, 13},
      {"round_time", 1547, 7},
      {"dcDist2.dc_v", 1558, 4},
      {"dcDist2.alert_p", 1692, 13},
      {"reserved5", 1705, 7},
  };
  for (const auto& c : cases) {
    const norv::RecordField* f = find(c.path);
    // Must stop the test on a missing path, because the next lines dereference f.
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->offset, c.offset) << c.path;
    EXPECT_EQ(f->size(), c.size) << c.path;
  }
}

class RecordImage : public ::testing::Test {
 protected:
  // Starts from all zeros, so whatever is not set below reads as zero; the second DC unit stays
  // unused this way.
  RecordImage() : img(kNorvRecordSize, 0) {
    img[0] = 1;                       // data_id 1
    put_f32(img, 44, 231.5f);         // acChannel[0].a
    put_f32(img, 74, 230.0f);         // acChannel[1].a
    // Offset 74 + 12 = 86. All four bytes are the same, and together they still read as an
    // ordinary float, so only the bit pattern tells the marker from a measurement.
    img[74 + 12] = img[74 + 13] = img[74 + 14] = img[74 + 15] = 0x20;  // acChannel[1].f marker
    img[20] = 2;                      // two AC channels
    img[108] = 3;                     // three modules
    put_f32(img, 109 + 32 * 2, 12.25f);  // rcChannel[2].value
    // Status starts 21 bytes into a module entry, here at 109 + 64 + 21 = 194.
    img[109 + 32 * 2 + 21] = 0x01;       // rcChannel[2].status[0]
    put_f32(img, 1393, 53.5f);           // dcDist.dc_v
    put_f32(img, 1397, std::nanf(""));   // dcDist.dc_i
    // The year takes two bytes, low byte first: 0xe8 + 7 * 256 = 2024. The other five take one
    // byte each.
    const unsigned char t[7] = {0xe8, 0x07, 5, 17, 9, 3, 58};  // 2024-05-17 09:03:58
    std::memcpy(&img[1547], t, 7);
  }
  const unsigned char* p() const { return img.data(); }
  std::vector<unsigned char> img;
};

TEST_F(RecordImage, JsonPutsEachValueWhereTheRecordHasIt) {
  const Json::Value v = strict_json(norv::render_json(p(), norv::RenderOptions{}));
  EXPECT_EQ(v["data_id"].asUInt(), 1u);
  EXPECT_DOUBLE_EQ(v["acChannel"][0]["a"].asDouble(), 231.5);
  EXPECT_DOUBLE_EQ(v["acChannel"][1]["a"].asDouble(), 230.0);
  // JSON gives the marker as a plain number without a flag. Narrowing the parsed double back to
  // float must give the value in the record, so the printed digits must be enough to restore it.
  EXPECT_EQ(static_cast<float>(v["acChannel"][1]["f"].asDouble()), norv::record_f32(p(), 86));
  EXPECT_EQ(v["acChannel"].size(), 2u);
  EXPECT_TRUE(v["acChannel"][0]["p40_41"].isArray());
  // A field of size zero still appears, as an empty array.
  EXPECT_EQ(v["acChannel"][0]["p40_41"].size(), 0u);
  EXPECT_EQ(v["acDist"]["channel_count"].asInt(), 2);
  EXPECT_EQ(v["acDist"]["airlock"].size(), 8u);
  EXPECT_EQ(v["rc_channel_count"].asInt(), 3);
  ASSERT_EQ(v["rcChannel"].size(), 40u);  // JSON always has every entry
  EXPECT_DOUBLE_EQ(v["rcChannel"][2]["value"].asDouble(), 12.25);
  EXPECT_EQ(v["rcChannel"][2]["status"][0].asInt(), 1);
  EXPECT_TRUE(v["rcChannel"][2]["p41_43"].isArray());
  EXPECT_DOUBLE_EQ(v["dcDist"]["dc_v"].asDouble(), 53.5);
  EXPECT_TRUE(v["dcDist"]["dc_i"].isNull());  // NaN has no JSON form
  EXPECT_EQ(v["dcDist"]["alert_m"].size(), 64u);
  EXPECT_EQ(v["round_time"].asString(), "2024-05-17 09:03:58");
  // Present although its bytes are all zero; the printed table leaves the unused unit out.
  EXPECT_TRUE(v["dcDist2"].isObject());
  EXPECT_FALSE(v.isMember("reserved0"));

  norv::RenderOptions all;
  all.all = true;
  const Json::Value a = strict_json(norv::render_json(p(), all));
  // With all set, reserved bytes become one hex string without spaces: seven bytes give 14 digits,
  // four give 8.
  EXPECT_EQ(a["reserved5"].asString(), "00000000000000");
  EXPECT_EQ(a["reserved0"].asString(), "00000000");
}

// An all-zero time is no date and becomes null, while an all-zero voltage is a real 0.0.
TEST_F(RecordImage, JsonOfAnAllZeroImageHasNullTime) {
  std::vector<unsigned char> zero(kNorvRecordSize, 0);
  const Json::Value v = strict_json(norv::render_json(zero.data(), norv::RenderOptions{}));
  EXPECT_TRUE(v["round_time"].isNull());
  EXPECT_EQ(v["dcDist"]["dc_v"].asDouble(), 0.0);
}

TEST_F(RecordImage, TableShowsReportedModulesAndFlagsMarkers) {
  const std::string t = norv::render_table(p(), norv::RenderOptions{});
  // The columns are offset, size, path and value, so this also checks that the row shows offset 74
  // and size 4.
  EXPECT_NE(t.find("    74    4  acChannel[1].a"), std::string::npos) << t;
  EXPECT_NE(t.find("acChannel[1].a               230\n"), std::string::npos);
  // The marker is printed as the float it is, and flagged.
  const std::string marker = norv::float_text(norv::record_f32(p(), 86)) + " (invalid marker)";
  EXPECT_NE(t.find("acChannel[1].f               " + marker + "\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("acChannel[0].a               231.5 (invalid"), std::string::npos);
  EXPECT_NE(t.find("rcChannel[2].value           12.25\n"), std::string::npos);
  EXPECT_NE(t.find("rcChannel[2].status          01 00 00\n"), std::string::npos);
  // The dot keeps the search to entry 3 itself. With rc_channel_count at 3, the rows shown are
  // entries 0 to 2.
  EXPECT_EQ(t.find("rcChannel[3]."), std::string::npos);  // three modules reported
  EXPECT_NE(t.find("module entries 3 to 39 not shown"), std::string::npos);
  EXPECT_NE(t.find("dcDist.dc_v                  53.5\n"), std::string::npos);
  // The table prints NaN as text, where the JSON form has null.
  EXPECT_NE(t.find("dcDist.dc_i                  nan\n"), std::string::npos);
  EXPECT_NE(t.find("round_time                   2024-05-17 09:03:58\n"), std::string::npos);
  // The second DC unit is all zero in this image, so its rows are left out by default, like the
  // reserved bytes.
  EXPECT_EQ(t.find("dcDist2."), std::string::npos);
  EXPECT_EQ(t.find("reserved"), std::string::npos);

  norv::RenderOptions all;
  all.all = true;
  const std::string a = norv::render_table(p(), all);
  EXPECT_NE(a.find("rcChannel[39].p41_44"), std::string::npos);
  EXPECT_NE(a.find("dcDist2.dc_v"), std::string::npos);
  EXPECT_NE(a.find("reserved5                    00 00 00 00 00 00 00\n"), std::string::npos);
}

// One nonzero voltage in the second unit is enough to bring its rows back without the all option.
TEST_F(RecordImage, ASecondDcUnitInUseIsShown) {
  put_f32(img, 1558, 54.0f);
  const std::string t = norv::render_table(p(), norv::RenderOptions{});
  EXPECT_NE(t.find("dcDist2.dc_v                 54\n"), std::string::npos) << t;
}

// The result of find is dereferenced directly here, so each path must exist in the table.
TEST(RecordFields, FieldTextByKind) {
  std::vector<unsigned char> img(kNorvRecordSize, 0);
  img[0] = 0x78;
  img[1] = 0x56;
  img[2] = 0x34;
  img[3] = 0x12;
  img[22] = 0xff;
  // The bytes 78 56 34 12 are read low byte first as 0x12345678, which is 305419896 in decimal.
  EXPECT_EQ(norv::field_text(img.data(), *find("data_id")), "305419896");
  EXPECT_EQ(norv::field_text(img.data(), *find("acDist.airlock")), "ff 00 00 00 00 00 00 00");
  // The 12 bytes of this field print as three numbers separated by commas, while the 8 bytes of
  // airlock print as hex.
  EXPECT_EQ(norv::field_text(img.data(), *find("acDist.tail")), "0, 0, 0");
  EXPECT_EQ(norv::field_text(img.data(), *find("acChannel[0].p40_41")), "(none)");
  EXPECT_EQ(norv::field_text(img.data(), *find("round_time")), "unset");
}

}  // namespace
