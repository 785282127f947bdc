// YD/T 1363.3 framing: encoding against frames checked by hand, decoding of
// good and bad frames, and the stream parser's resynchronisation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/yd1363_frame.h"

namespace {

using yd1363::FrameError;

std::vector<unsigned char> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string text_of(const std::vector<unsigned char>& v) { return {v.begin(), v.end()}; }

TEST(LengthWord, LchksumOverLenidNibbles) {
  struct Case {
    std::size_t info_bytes;
    uint16_t word;
  };
  const std::vector<Case> cases = {
      {0, 0x0000},     // LENID 0: LCHKSUM 0
      {1, 0xE002},     // nibbles 2 -> -2 mod 16 = 0xE
      {8, 0xF010},     // 0+1+0 = 1 -> 0xF
      {9, 0xD012},     // 0+1+2 = 3 -> 0xD
      {846, 0x569C},   // 40-module rectifier answer: 6+9+12 = 27 -> 11 -> 5
      {2047, 0x4FFE},  // largest INFO: 15+15+14 = 44 -> 12 -> 4
  };
  for (const auto& c : cases)
    EXPECT_EQ(yd1363::length_word(c.info_bytes), c.word) << c.info_bytes << " bytes";
}

TEST(EncodeFrame, MatchesFramesCheckedByHand) {
  struct Case {
    unsigned char cid1, cid2;
    std::vector<unsigned char> info;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {0x40, 0x41, {}, "~200140410000FDB4\r"},
      {0x40, 0x41, {0x01}, "~20014041E00201FD3C\r"},
      {0x42, 0x48, {0xDC, 0x00, 0x00, 0x56, 0x42}, "~20014248600ADC00005642FB7C\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(yd1363::encode_frame(0x20, 0x01, c.cid1, c.cid2, c.info.data(), c.info.size())),
              c.frame);
  }
}

TEST(DecodeBody, GoodFrameRoundTrips) {
  const std::vector<unsigned char> info = {0x10, 0x11};
  const auto frame = yd1363::encode_frame(0x21, 0x07, 0x41, 0x00, info.data(), info.size());
  const auto r = yd1363::decode_body(frame.data() + 1, frame.size() - 2);
  ASSERT_EQ(r.error, FrameError::None) << r.detail;
  EXPECT_TRUE(r.header_ok);
  EXPECT_EQ(r.frame.ver, 0x21);
  EXPECT_EQ(r.frame.adr, 0x07);
  EXPECT_EQ(r.frame.cid1, 0x41);
  EXPECT_EQ(r.frame.cid2, 0x00);
  EXPECT_EQ(r.frame.lenid, 4);
  EXPECT_EQ(r.frame.info, info);
}

TEST(DecodeBody, EachKindOfBadFrame) {
  struct Case {
    const char* what;
    std::string body;  // between SOI and EOI
    FrameError error;
    bool header_ok;
  };
  const std::vector<Case> cases = {
      {"too short for a header", "2001404100", FrameError::BadLength, false},
      {"lower-case hex digit", "20014041e00201FD3C", FrameError::BadHex, true},
      {"non-hex in header", "2G014041E00201FD3C", FrameError::BadHex, false},
      {"CHKSUM off by one", "20014041E00201FD3D", FrameError::BadChksum, true},
      // LENGTH F002 instead of E002, CHKSUM recomputed for the changed text.
      {"LCHKSUM wrong", "20014041F00201FD3B", FrameError::BadLchksum, true},
      // LENGTH C004 (LENID 4, two bytes) but one byte carried.
      {"LENID unlike the INFO", "20014041C00401FD3C", FrameError::BadLength, true},
      // LENID 1 with its LCHKSUM F: odd, no INFO has an odd length.
      {"odd LENID", "20014041F0010FD6D", FrameError::BadLength, true},
  };
  for (const auto& c : cases) {
    const auto b = bytes_of(c.body);
    const auto r = yd1363::decode_body(b.data(), b.size());
    EXPECT_EQ(r.error, c.error) << c.what << ": " << r.detail;
    EXPECT_EQ(r.header_ok, c.header_ok) << c.what;
    EXPECT_FALSE(r.detail.empty()) << c.what;
  }
}

class ParserTest : public ::testing::Test {
 protected:
  yd1363::FrameParser parser{[this](const yd1363::ParseResult& r) { results.push_back(r); }};
  std::vector<yd1363::ParseResult> results;

  void feed(const std::vector<unsigned char>& v) { parser.feed(v.data(), v.size()); }
};

TEST_F(ParserTest, AnswerSplitAtEveryBytePosition) {
  const std::vector<unsigned char> info = {0x00, 0x11, 0x22, 0x33};
  const auto frame = yd1363::encode_frame(0x20, 0x01, 0x42, 0x00, info.data(), info.size());
  for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
    results.clear();
    parser.reset();
    parser.feed(frame.data(), cut);
    parser.feed(frame.data() + cut, frame.size() - cut);
    ASSERT_EQ(results.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(results[0].error, FrameError::None) << "cut at " << cut;
    EXPECT_EQ(results[0].frame.info, info) << "cut at " << cut;
  }
}

TEST_F(ParserTest, ByteByByte) {
  const auto frame = yd1363::encode_frame(0x20, 0x01, 0x40, 0x41, nullptr, 0);
  for (unsigned char c : frame) parser.feed(&c, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, FrameError::None);
}

TEST_F(ParserTest, NoiseBeforeSoiIsSkipped) {
  std::vector<unsigned char> stream = {0x00, 0xFF, '2', '0', 0x0D, 0x55};
  const auto frame = yd1363::encode_frame(0x20, 0x01, 0x40, 0x00, nullptr, 0);
  stream.insert(stream.end(), frame.begin(), frame.end());
  feed(stream);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, FrameError::None);
  EXPECT_EQ(parser.noise_bytes(), 6u);
}

TEST_F(ParserTest, TruncatedFrameThenGoodOne) {
  const auto frame = yd1363::encode_frame(0x20, 0x01, 0x40, 0x00, nullptr, 0);
  std::vector<unsigned char> stream(frame.begin(), frame.begin() + 7);  // cut off mid-frame
  stream.insert(stream.end(), frame.begin(), frame.end());
  feed(stream);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].error, FrameError::Truncated);
  EXPECT_EQ(results[1].error, FrameError::None);
}

TEST_F(ParserTest, RunawayFrameIsDroppedAndParserRecovers) {
  std::vector<unsigned char> stream = {yd1363::kSOI};
  stream.insert(stream.end(), yd1363::kMaxFrameChars + 10, '0');
  const auto frame = yd1363::encode_frame(0x20, 0x01, 0x40, 0x00, nullptr, 0);
  stream.insert(stream.end(), frame.begin(), frame.end());
  feed(stream);
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results.front().error, FrameError::TooLong);
  EXPECT_EQ(results.back().error, FrameError::None);
}

TEST_F(ParserTest, LargestInfoFits) {
  std::vector<unsigned char> info(yd1363::kMaxInfoBytes);
  for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<unsigned char>(i * 7);
  feed(yd1363::encode_frame(0x20, 0x01, 0x41, 0x00, info.data(), info.size()));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, FrameError::None) << results[0].detail;
  EXPECT_EQ(results[0].frame.info, info);
}

}  // namespace
