// YD/T 1363.3 framing: encoding against frames checked by hand, decoding of
// good and bad frames, and the stream parser's resynchronisation.
#include <gtest/gtest.h>

#include <algorithm>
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

// The geometry the line follows an answer by (host/line.cpp) is the
// parser's: the same length from LENGTH, and no length from a LENGTH the
// parser refuses, lower-case hex above all.
TEST(FrameGeometry, TheLineAndTheParserReadLengthAlike) {
  EXPECT_EQ(yd1363::encode_frame(0x20, 1, 0x40, 0x41, nullptr, 0).size(), yd1363::kMinFrameChars);
  const std::vector<unsigned char> largest(yd1363::kMaxInfoBytes, 0xAB);
  EXPECT_EQ(yd1363::encode_frame(0x20, 1, 0x41, 0, largest.data(), largest.size()).size(),
            yd1363::kMaxFrameChars);
  for (const std::size_t n : {0u, 1u, 5u, 40u, 846u, 2047u}) {
    const std::vector<unsigned char> info(n, 0x5C);
    const auto frame = yd1363::encode_frame(0x20, 1, 0x41, 0, info.data(), info.size());
    const int lenid = yd1363::lenid_of(frame.data() + yd1363::kLengthAt);
    ASSERT_EQ(lenid, static_cast<int>(2 * n)) << n << " bytes";
    EXPECT_EQ(yd1363::frame_chars(static_cast<std::size_t>(lenid)), frame.size()) << n << " bytes";
    const auto r = yd1363::decode_body(frame.data() + 1, frame.size() - 2);
    ASSERT_EQ(r.error, FrameError::None) << r.detail;
    EXPECT_EQ(r.frame.lenid, lenid);

    // The same answer in lower-case hex, whole or in LENGTH alone: the
    // parser refuses it, and the line finds no length to follow.
    if (n != 5 && n != 846 && n != 2047) continue;  // LENGTH 600A, 569C, 4FFE
    auto lower = frame;
    std::transform(lower.begin() + 1, lower.end() - 1, lower.begin() + 1, ::tolower);
    auto lower_length = frame;
    std::transform(lower_length.begin() + yd1363::kLengthAt,
                   lower_length.begin() + yd1363::kLengthAt + yd1363::kLengthChars,
                   lower_length.begin() + yd1363::kLengthAt, ::tolower);
    for (const auto* f : {&lower, &lower_length}) {
      ASSERT_NE(*f, frame);
      EXPECT_EQ(yd1363::decode_body(f->data() + 1, f->size() - 2).error, FrameError::BadHex);
      EXPECT_EQ(yd1363::lenid_of(f->data() + yd1363::kLengthAt), -1) << text_of(*f);
    }
  }
  // A LENGTH the parser refuses (DecodeBody.EachKindOfBadFrame) gives no
  // length either: a wrong LCHKSUM, an odd LENID, a digit that is none.
  const auto lenid_of = [](const char* length) {
    return yd1363::lenid_of(reinterpret_cast<const unsigned char*>(length));
  };
  EXPECT_EQ(lenid_of("E002"), 2);
  for (const char* refused : {"F002", "F001", "e002", "E00g", "E0 2"})
    EXPECT_EQ(lenid_of(refused), -1) << refused;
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

TEST_F(ParserTest, RunawayFrameEndsAtTheCharacterThatDoesNotFit) {
  // A frame is kept up to kMaxFrameChars characters with its SOI; the
  // first character past them ends it and is dropped, and what follows
  // until the next SOI is noise. The same however the line cuts it.
  const std::size_t longest_body = yd1363::kMaxFrameChars - 1;
  std::vector<unsigned char> stream = {'x', yd1363::kSOI};
  stream.insert(stream.end(), longest_body + 3, '0');  // one dropped, two noise
  const auto frame = yd1363::encode_frame(0x20, 0x01, 0x40, 0x00, nullptr, 0);
  stream.insert(stream.end(), frame.begin(), frame.end());
  stream.push_back(yd1363::kSOI);
  stream.insert(stream.end(), longest_body, '0');
  stream.push_back(yd1363::kEOI);  // a frame of the longest size kept is decoded
  for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}, longest_body}) {
    yd1363::FrameParser p([this](const yd1363::ParseResult& r) { results.push_back(r); });
    results.clear();
    for (std::size_t at = 0; at < stream.size(); at += piece)
      p.feed(stream.data() + at, std::min(piece, stream.size() - at));
    ASSERT_EQ(results.size(), 3u) << "pieces of " << piece;
    EXPECT_EQ(results[0].error, FrameError::TooLong) << "pieces of " << piece;
    EXPECT_EQ(results[1].error, FrameError::None) << "pieces of " << piece;
    EXPECT_EQ(results[2].error, FrameError::BadChksum) << "pieces of " << piece;
    EXPECT_EQ(p.noise_bytes(), 3u) << "pieces of " << piece;
    EXPECT_FALSE(p.in_frame());
  }
}

TEST_F(ParserTest, CallbackMayDropTheRestOfTheFeedOrThePartialFrame) {
  const auto frame = yd1363::encode_frame(0x20, 0x01, 0x40, 0x00, nullptr, 0);
  std::vector<unsigned char> two(frame.begin(), frame.end());
  two.insert(two.end(), frame.begin(), frame.end());
  struct Case {
    const char* what;
    bool discard;             // discard_rest() in the callback, else reset()
    std::vector<unsigned char> stream;
    std::size_t found;        // results of the first feed
    std::size_t noise;        // noise after the first feed
  };
  std::vector<unsigned char> truncated(frame.begin(), frame.begin() + 5);
  truncated.insert(truncated.end(), frame.begin(), frame.end());
  const std::vector<Case> cases = {
      // The second frame of the feed is not looked at.
      {"discard after a frame", true, two, 1, 0},
      // The parser goes on after the first frame.
      {"reset after a frame", false, two, 2, 0},
      // The frame started by the second SOI is dropped with the rest.
      {"discard after a truncated frame", true, truncated, 1, 0},
      // reset() leaves the frame the second SOI started: its characters
      // up to EOI are noise.
      {"reset after a truncated frame", false, truncated, 1, frame.size() - 1},
  };
  for (const Case& c : cases) {
    std::vector<FrameError> found;
    yd1363::FrameParser* self = nullptr;
    yd1363::FrameParser p([&](const yd1363::ParseResult& r) {
      found.push_back(r.error);
      if (c.discard) self->discard_rest();
      else self->reset();
    });
    self = &p;
    EXPECT_EQ(p.feed(c.stream.data(), c.stream.size()), static_cast<int>(c.found)) << c.what;
    EXPECT_EQ(found.size(), c.found) << c.what;
    EXPECT_EQ(p.noise_bytes(), c.noise) << c.what;
    EXPECT_FALSE(p.in_frame()) << c.what;
    // The next feed starts afresh.
    found.clear();
    p.feed(frame.data(), frame.size());
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0], FrameError::None) << c.what;
  }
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
