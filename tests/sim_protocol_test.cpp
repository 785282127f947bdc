// The simulated unit's side of the protocol: which frames it answers, with
// which RTN, and the answer layouts' sizes. Expected frames are written out
// by hand (checksums worked out separately), not produced by the encoder.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "sim/unit.h"
#include "tests/support/sim_client.h"

namespace {

using norvtest::builtin;
using norvtest::bytes_of;
using norvtest::reply_to;

struct RawCase {
  const char* name;
  const char* command;  // as it goes on the line
  const char* answer;   // "" when the unit stays silent
};

const RawCase kRawCases[] = {
    {"bad CHKSUM", "~20014041E00201FD30\r", "~200140020000FDB7\r"},
    {"bad LCHKSUM", "~20014041000201FD51\r", "~200140030000FDB6\r"},
    {"unknown CID2 in the AC group", "~200140420000FDB3\r", "~200140040000FDB5\r"},
    {"unknown CID1", "~200143410000FDB1\r", "~200143040000FDB2\r"},
    {"no status command in the DC group", "~200142430000FDB0\r", "~200142040000FDB3\r"},
    {"version the unit does not speak: VER echoed", "~210141410000FDB2\r", "~210141010000FDB6\r"},
    {"another address: silent", "~200241410000FDB2\r", ""},
    {"lower-case hex digit in INFO", "~20014141E0020aFD0B\r", "~200141050000FDB3\r"},
    {"LENID unlike the INFO carried", "~20014141C00401FD3B\r", "~200141050000FDB3\r"},
    {"header not readable: silent", "~2001414G0000FD9D\r", ""},
    {"frame shorter than a header: silent", "~2001\r", ""},
    {"AC data byte other than 1", "~20014041E00202FD3B\r", "~200140060000FDB3\r"},
    {"rectifier control with one byte", "~20014145E002E5FD1E\r", "~200141050000FDB3\r"},
    {"rectifier control with an unknown command byte", "~20014145C0045501FCCD\r", "~200141060000FDB2\r"},
    {"DC parameter 0xDC 53.5: flag byte only", "~20014248600ADC00005642FB7C\r", "~20014200E00201FD3F\r"},
    {"DC alarm status of the default system", "~200142440000FDAF\r",
     "~20014200B01400000400000000020000F9DA\r"},
    {"noise before the command is skipped", "xyz\x01~200142440000FDAF\r",
     "~20014200B01400000400000000020000F9DA\r"},
};

class RawFrames : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawFrames, AnswerIsAsWrittenOut) {
  const RawCase& c = GetParam();
  norvsim::Unit unit(builtin("default"));
  const std::vector<unsigned char> got = reply_to(unit, bytes_of(c.command)).joined();
  EXPECT_EQ(std::string(got.begin(), got.end()), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Unit, RawFrames, ::testing::ValuesIn(kRawCases),
                         [](const ::testing::TestParamInfo<RawCase>& i) {
                           std::string n;
                           for (const char* p = i.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Every poll answer: VER, ADR and CID1 of the command, RTN 0, and an INFO
// whose size follows the layout for the default system (2 AC inputs with
// 2 run bytes and 8 user alarm bytes each, 6 modules with U = 0 / 1 / 4,
// one DC unit with M = 2, N = 3, P = 1, A = 4, B = 2).
TEST(UnitAnswers, PollAnswersEchoTheHeaderAndHaveTheLayoutSizes) {
  struct Case {
    unsigned char cid1, cid2;
    std::vector<unsigned char> data;
    std::size_t info;
  };
  const Case cases[] = {
      {0x40, 0x41, {1}, 1 + 1 + 2 * 17 + 12},
      {0x40, 0x43, {1}, 1 + 2 + 2 + 3},
      {0x40, 0x44, {1}, 1 + 1 + 2 * (6 + 2 + 8) + 3},
      {0x41, 0x41, {}, 1 + 5 + 6 * 5},
      {0x41, 0x43, {}, 1 + 1 + 6 * (4 + 1)},
      {0x41, 0x44, {}, 1 + 1 + 6 * (2 + 4)},
      {0x42, 0x41, {}, 1 + 11 + 4 * (2 + 3 + 1)},
      {0x42, 0x44, {}, 1 + 3 + 4 + 2},
  };
  norvsim::Unit unit(builtin("default"));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.cid1) << " " << int(c.cid2));
    const norvtest::Answer a = norvtest::ask(unit, c.cid1, c.cid2, c.data);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.frame.ver, 0x20);
    EXPECT_EQ(a.frame.adr, 1);
    EXPECT_EQ(a.frame.cid1, c.cid1);
    EXPECT_EQ(a.frame.cid2, 0);
    EXPECT_EQ(a.frame.info.size(), c.info);
  }
}

// AC commands come with the data byte 1 or without it; both get the same
// answer. The same holds for DC commands (a version 0x21 host sends it).
TEST(UnitAnswers, GroupDataByteIsOptional) {
  for (unsigned char cid1 : {0x40, 0x42}) {
    norvsim::Unit a(builtin("default"));
    norvsim::Unit b(builtin("default"));
    const norvtest::Answer with = norvtest::ask(a, cid1, 0x41, {1});
    const norvtest::Answer without = norvtest::ask(b, cid1, 0x41, {});
    ASSERT_TRUE(with.ok);
    ASSERT_TRUE(without.ok);
    EXPECT_EQ(with.frame.cid2, 0);
    EXPECT_EQ(with.frame.info, without.frame.info);
  }
  norvsim::Unit unit(builtin("default"));
  const norvtest::Answer two = norvtest::ask(unit, 0x40, 0x41, {1, 1});
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(two.frame.cid2, 0x05);
}

TEST(UnitAnswers, VersionIsTheScenarios) {
  const norvsim::Scenario sc = norvtest::scenario_from(R"({"version": "0x21", "rectifier": {}, "dc": {"units": [{}]}})");
  norvsim::Unit unit(sc);
  // Hand-checked: DC alarm at VER 0x21 with the data byte, and at VER 0x20.
  const std::vector<unsigned char> at21 = reply_to(unit, bytes_of("~21014244E00201FD36\r")).joined();
  const auto r21 = norvtest::frames_in(at21);
  ASSERT_EQ(r21.size(), 1u);
  EXPECT_EQ(r21[0].frame.ver, 0x21);
  EXPECT_EQ(r21[0].frame.cid2, 0);
  const std::vector<unsigned char> at20 = reply_to(unit, bytes_of("~20014244E00201FD37\r")).joined();
  EXPECT_EQ(std::string(at20.begin(), at20.end()), "~200142010000FDB6\r");
}

TEST(UnitAnswers, GroupsTheSystemLacksAreUnknownCommands) {
  // Only a rectifier group: AC and DC commands get RTN 0x04.
  norvsim::Unit unit(norvtest::scenario_from(R"({"rectifier": {"modules": [{}]}})"));
  EXPECT_EQ(norvtest::ask(unit, 0x40, 0x41, {1}).frame.cid2, 0x04);
  EXPECT_EQ(norvtest::ask(unit, 0x42, 0x41).frame.cid2, 0x04);
  EXPECT_EQ(norvtest::ask(unit, 0x42, 0x48, {0xDC, 0, 0, 0x56, 0x42}).frame.cid2, 0x04);
  EXPECT_EQ(norvtest::ask(unit, 0x41, 0x41).frame.cid2, 0x00);
}

TEST(UnitAnswers, AddressCanBeChanged) {
  norvsim::Unit unit(builtin("default"));
  unit.set_address(7);
  EXPECT_TRUE(reply_to(unit, norvtest::command(0x41, 0x41, {}, 0x20, 1)).empty());
  const auto rs = norvtest::frames_in(reply_to(unit, norvtest::command(0x41, 0x41, {}, 0x20, 7)).joined());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].frame.adr, 7);
  EXPECT_EQ(rs[0].frame.cid2, 0);
}

// Several commands in one read are answered in order.
TEST(UnitAnswers, CommandsInARowAreAnsweredInOrder) {
  norvsim::Unit unit(builtin("default"));
  std::vector<unsigned char> line = norvtest::command(0x40, 0x41, {1});
  for (auto c : {norvtest::command(0x41, 0x41), norvtest::command(0x42, 0x41)})
    line.insert(line.end(), c.begin(), c.end());
  const auto rs = norvtest::frames_in(reply_to(unit, line).joined());
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].frame.cid1, 0x40);
  EXPECT_EQ(rs[1].frame.cid1, 0x41);
  EXPECT_EQ(rs[2].frame.cid1, 0x42);
}

}  // namespace
