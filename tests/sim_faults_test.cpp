// Injected line faults: each kind does what it says to the answer it
// strikes, and faults choose their answers by command, count, round and rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim/unit.h"
#include "tests/support/sim_client.h"

namespace {

using norvsim::Reply;
using norvsim::Unit;
using norvtest::command;
using norvtest::frames_in;
using norvtest::reply_to;

// The default system with the faults given (a JSON array).
norvsim::Scenario with_faults(const std::string& faults, const std::string& extra = "") {
  norvsim::Scenario sc = norvtest::builtin("default");
  const norvsim::Scenario f = norvtest::scenario_from(R"({"rectifier": {}, "faults": )" + faults + extra + "}");
  sc.faults = f.faults;
  sc.seed = f.seed;
  sc.reply_delay_ms = f.reply_delay_ms;
  return sc;
}

// The answer a unit without faults gives in the same state.
std::vector<unsigned char> clean_answer(unsigned char cid1, unsigned char cid2) {
  Unit clean(norvtest::builtin("default"));
  return reply_to(clean, command(cid1, cid2)).joined();
}

TEST(Faults, NoAnswerOnTheChosenCommandOnly) {
  Unit u(with_faults(R"([{"kind": "no_answer", "cid1": "0x41", "cid2": "0x43"}])"));
  EXPECT_TRUE(reply_to(u, command(0x41, 0x43)).empty());
  EXPECT_FALSE(reply_to(u, command(0x41, 0x44)).empty());
  EXPECT_FALSE(reply_to(u, command(0x40, 0x43, {1})).empty());
  // The lost command changed nothing: the status bit is still up.
  EXPECT_EQ(u.flag(norvsim::kRc), 0x10);
}

TEST(Faults, BadChecksumKeepsTheHeader) {
  Unit u(with_faults(R"([{"kind": "bad_checksum", "cid1": "0x42", "cid2": "0x41"}])"));
  const Reply r = reply_to(u, command(0x42, 0x41));
  const auto rs = frames_in(r.joined());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].error, yd1363::FrameError::BadChksum);
  EXPECT_EQ(rs[0].frame.cid1, 0x42);
  const std::vector<unsigned char> good = clean_answer(0x42, 0x41);
  const std::vector<unsigned char> bad = r.joined();
  ASSERT_EQ(bad.size(), good.size());
  EXPECT_EQ(std::mismatch(bad.begin(), bad.end(), good.begin()).first - bad.begin(),
            static_cast<long>(good.size()) - 2);  // only the last CHKSUM digit differs
}

TEST(Faults, TruncatedFrameIsAPrefixWithoutEoi) {
  Unit u(with_faults(R"([{"kind": "truncated", "cid1": "0x41", "cid2": "0x41", "keep_percent": 40}])"));
  const std::vector<unsigned char> cut = reply_to(u, command(0x41, 0x41)).joined();
  const std::vector<unsigned char> good = clean_answer(0x41, 0x41);
  ASSERT_EQ(cut.size(), good.size() * 40 / 100);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), good.begin()));
  EXPECT_TRUE(frames_in(cut).empty());  // nothing complete on the line
}

TEST(Faults, NoiseComesBeforeAGoodFrame) {
  Unit u(with_faults(R"([{"kind": "noise", "cid1": "0x41", "noise_bytes": 40}])"));
  const std::vector<unsigned char> line = reply_to(u, command(0x41, 0x44)).joined();
  const std::vector<unsigned char> good = clean_answer(0x41, 0x44);
  ASSERT_EQ(line.size(), good.size() + 40);
  EXPECT_TRUE(std::equal(good.begin(), good.end(), line.begin() + 40));
  EXPECT_EQ(std::count(line.begin(), line.begin() + 40, 0x7E), 0);
  yd1363::FrameParser p(nullptr);
  EXPECT_EQ(p.feed(line.data(), line.size()), 1);
  EXPECT_EQ(p.noise_bytes(), 40u);
}

TEST(Faults, SplitAnswerComesInPiecesWithPauses) {
  Unit u(with_faults(R"([{"kind": "split", "cid1": "0x40", "cid2": "0x41", "pieces": 4, "gap_ms": 250}])"));
  const Reply r = reply_to(u, command(0x40, 0x41, {1}));
  ASSERT_EQ(r.pieces.size(), 4u);
  EXPECT_EQ(r.pieces[0].delay_ms, 0);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(r.pieces[i].delay_ms, 250);
    EXPECT_FALSE(r.pieces[i].bytes.empty());
  }
  Unit clean(norvtest::builtin("default"));
  EXPECT_EQ(r.joined(), reply_to(clean, command(0x40, 0x41, {1})).joined());
}

TEST(Faults, RtnErrorInsteadOfTheAnswer) {
  Unit u(with_faults(R"([{"kind": "rtn", "cid1": "0x41", "cid2": "0x44", "rtn": "0xE0"}])"));
  const auto rs = frames_in(reply_to(u, command(0x41, 0x44)).joined());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].error, yd1363::FrameError::None);
  EXPECT_EQ(rs[0].frame.cid1, 0x41);
  EXPECT_EQ(rs[0].frame.cid2, 0xE0);
  EXPECT_TRUE(rs[0].frame.info.empty());
  EXPECT_EQ(u.flag(norvsim::kRc), 0x11);  // the alarm read did not happen
}

TEST(Faults, ReplyDelayComesFirst) {
  Unit u(with_faults(R"([{"kind": "split", "cid1": "0x42", "pieces": 2, "gap_ms": 10}])",
                     R"(, "reply_delay_ms": 80)"));
  const Reply r = reply_to(u, command(0x42, 0x44));
  ASSERT_EQ(r.pieces.size(), 2u);
  EXPECT_EQ(r.pieces[0].delay_ms, 80);
  EXPECT_EQ(r.pieces[1].delay_ms, 10);
}

// Which answers a fault strikes: count, first round, and fault order.
TEST(Faults, CountAndFromRoundLimitTheFault) {
  Unit u(with_faults(R"([{"kind": "no_answer", "cid1": "0x40", "cid2": "0x41", "count": 2, "from_round": 3}])"));
  std::vector<bool> answered;
  for (int i = 0; i < 6; ++i) answered.push_back(!reply_to(u, command(0x40, 0x41, {1})).empty());
  // Rounds 1 and 2 answered; the commands of round 3 are lost twice (a lost
  // command does not count the round); then answered again.
  EXPECT_EQ(answered, (std::vector<bool>{true, true, false, false, true, true}));
  EXPECT_EQ(u.faults().fired()[0], 2);
}

TEST(Faults, FirstMatchingFaultWins) {
  Unit u(with_faults(R"([{"kind": "rtn", "cid1": "0x41", "count": 1},
                         {"kind": "no_answer", "cid1": "0x41"}])"));
  const auto first = frames_in(reply_to(u, command(0x41, 0x41)).joined());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].frame.cid2, 0x06);
  EXPECT_TRUE(reply_to(u, command(0x41, 0x41)).empty());
}

// Which of n rectifier analog commands a fault at a rate strikes.
std::vector<bool> hits(double rate, uint32_t seed, int n) {
  Unit u(with_faults(R"([{"kind": "no_answer", "rate": )" + std::to_string(rate) + "}]",
                     R"(, "seed": )" + std::to_string(seed)));
  std::vector<bool> h;
  for (int i = 0; i < n; ++i) h.push_back(reply_to(u, command(0x41, 0x41)).empty());
  return h;
}

TEST(Faults, RateIsSeededAndRoughlyKept) {
  const std::vector<bool> a = hits(0.25, 7, 400);
  EXPECT_EQ(a, hits(0.25, 7, 400));   // the same seed strikes the same answers
  EXPECT_NE(a, hits(0.25, 8, 400));   // another seed others
  const long n = std::count(a.begin(), a.end(), true);
  EXPECT_GT(n, 60);
  EXPECT_LT(n, 140);
  const std::vector<bool> never = hits(0.0, 7, 100);
  EXPECT_EQ(std::count(never.begin(), never.end(), true), 0);
  const std::vector<bool> always = hits(1.0, 7, 100);
  EXPECT_EQ(std::count(always.begin(), always.end(), true), 100);
}

// The faulty-line scenario strikes with every kind over a long run and
// leaves most answers intact.
TEST(Faults, FaultyLineUsesEveryKind) {
  Unit u(norvtest::builtin("faulty-line"));
  int good = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto rs = frames_in(reply_to(u, command(0x41, 0x41)).joined());
    if (rs.size() == 1 && rs[0].error == yd1363::FrameError::None && rs[0].frame.cid2 == 0) ++good;
  }
  for (std::size_t k = 0; k < u.faults().fired().size(); ++k)
    EXPECT_GT(u.faults().fired()[k], 0) << "fault " << k;
  EXPECT_GT(good, 1000);
  EXPECT_LT(good, 2000);
}

}  // namespace
