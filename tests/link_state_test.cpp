// Communication state of smd-host: how answers, time-outs and failed rounds
// move the state, when values turn stale, what each change tells a person,
// and how the state shows on the screen, in lines and in JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <json/json.h>

#include "tests/support/json_text.h"
#include "site/state/link_state.h"
#include "site/console/status_view.h"

namespace {

using site::LinkState;
using site::LinkStatus;
using site::LinkTracker;
using site::Moment;
using norvtest::strict_json;

// A fixed zone, so clock times are known (a POSIX zone: no zone files).
class LinkStateTest : public ::testing::Test {
 protected:
  // The expected texts hold clock times such as 09:03:02, so the zone must be pinned before each
  // test. The last argument 1 lets the call replace a TZ already in the environment.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    // The C library keeps the zone it read earlier. Without this call the new TZ might not reach
    // local time conversions.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // Seconds after 2024-05-17 09:03:00 UTC on both clocks.
  static Moment at(double s) {
    // Going through milliseconds keeps fractions of a second, which the staleness test needs for
    // 25.9.
    const auto d = std::chrono::milliseconds(static_cast<long long>(s * 1000));
    // One offset moves both clocks, so an age taken from the steady clock and a time shown from
    // the wall clock agree. at(0) is the steady clock's epoch, a default time point, yet the last
    // test completes a round there and expects it to count as a real one.
    return Moment{std::chrono::steady_clock::time_point{} + d,
                  norv::WallClock::time_point{std::chrono::seconds(1715936580)} + d};
  }
};

TEST_F(LinkStateTest, AnswersTimeOutsAndFailedRoundsMoveTheState) {
  // The argument is the age limit in seconds that status() hands back as max_age_s.
  LinkTracker tr(15);
  LinkStatus s = tr.status(at(0));
  EXPECT_EQ(s.state, LinkState::Waiting);
  EXPECT_FALSE(s.stale);  // nothing on show yet
  EXPECT_FALSE(s.has_last_good);

  tr.round_completed(at(2));
  // Age is measured to the moment given to status(), here 3 - 2 = 1 s, so a test can ask about any
  // moment without waiting.
  s = tr.status(at(3));
  EXPECT_EQ(s.state, LinkState::Answering);
  EXPECT_EQ(norv::clock_time_text(s.last_good), "09:03:02");
  EXPECT_EQ(s.last_good_age_s, 1);

  // Two time-outs are no stall yet; the transport's third is. The stall
  // dates from the first time-out of the row.
  tr.timeouts(at(4), 1, false);
  // The second argument is the length of the row so far and no increment: reports of 1, 2 and 3
  // end as timeouts_in_row 3, not 6.
  tr.timeouts(at(5), 2, false);
  EXPECT_EQ(tr.status(at(5)).state, LinkState::Answering);
  tr.timeouts(at(6), 3, true);
  s = tr.status(at(6));
  EXPECT_EQ(s.state, LinkState::Stalled);
  EXPECT_EQ(norv::clock_time_text(s.since), "09:03:04");
  EXPECT_EQ(s.timeouts_in_row, 3);

  // Failed rounds while silent keep the state "stalled".
  for (int i = 0; i < 4; ++i) tr.round_failed(at(7 + i), "timeout: no complete answer");
  // Four failures alone would be enough for Failing, as three are in the next test, so this pins
  // that a stall takes precedence.
  EXPECT_EQ(tr.status(at(11)).state, LinkState::Stalled);

  // Answers again, but the rounds still fail: "failing", since the first
  // failure of the row.
  tr.timeouts(at(12), 0, false);
  // A count of 0 ends the stall but leaves the row of failed rounds alone. That row began at(7),
  // during the stall, so "since" moves from 09:03:04 to 09:03:07 and the count is still 4.
  s = tr.status(at(12));
  EXPECT_EQ(s.state, LinkState::Failing);
  EXPECT_EQ(norv::clock_time_text(s.since), "09:03:07");
  EXPECT_EQ(s.failed_rounds_in_row, 4);
  EXPECT_EQ(s.last_error, "timeout: no complete answer");

  // Only a completed round ends the row of failures; an answer alone did not.
  tr.round_completed(at(13));
  s = tr.status(at(13));
  EXPECT_EQ(s.state, LinkState::Answering);
  EXPECT_EQ(s.failed_rounds_in_row, 0);

  // A new stall starts its own "since".
  tr.timeouts(at(20), 1, false);
  tr.timeouts(at(22), 3, true);
  EXPECT_EQ(norv::clock_time_text(tr.status(at(22)).since), "09:03:20");
}

TEST_F(LinkStateTest, TwoFailedRoundsAreNotYetFailing) {
  LinkTracker tr(15);
  tr.round_failed(at(1), "rtn: unit answered RTN 0x06");
  // A failure without a reason still counts towards the row.
  tr.round_failed(at(2), "");
  LinkStatus s = tr.status(at(2));
  EXPECT_EQ(s.state, LinkState::Waiting);
  EXPECT_EQ(s.failed_rounds_in_row, 2);
  EXPECT_EQ(s.last_error, "rtn: unit answered RTN 0x06");  // an empty reason keeps the last
  // The third failure tips the state, but "since" goes back to the first one, at(1).
  tr.round_failed(at(3), "rtn: unit answered RTN 0x06");
  s = tr.status(at(3));
  EXPECT_EQ(s.state, LinkState::Failing);
  EXPECT_EQ(norv::clock_time_text(s.since), "09:03:01");
}

TEST_F(LinkStateTest, ValuesTurnStaleAfterMaxAge) {
  struct Case {
    double now;
    bool stale;
  };
  LinkTracker tr(15);
  tr.round_completed(at(10));
  // The round completed at 10 and the limit is 15. At 25.9 the values are 15.9 s old and still
  // fresh, at 26 they are 16 s old and stale, so a part of a second beyond the limit does not
  // count.
  for (const Case& c : std::vector<Case>{{10, false}, {25.9, false}, {26, true}, {300, true}}) {
    const LinkStatus s = tr.status(at(c.now));
    EXPECT_EQ(s.stale, c.stale) << c.now;
    EXPECT_EQ(s.max_age_s, 15);
  }
  // A new round makes them fresh again.
  tr.round_completed(at(300));
  EXPECT_FALSE(tr.status(at(301)).stale);

  // A record from the cache is stale until a round completes.
  LinkTracker cached(15);
  // No moment is passed, so there is no age to compare. Staleness comes from the cache mark
  // itself, whereas a tracker with nothing on show is not stale.
  cached.cache_shown();
  LinkStatus s = cached.status(at(0));
  EXPECT_TRUE(s.stale);
  EXPECT_TRUE(s.from_cache);
  cached.round_completed(at(1));
  s = cached.status(at(1));
  EXPECT_FALSE(s.stale);
  EXPECT_FALSE(s.from_cache);
}

TEST_F(LinkStateTest, LineErrorsAreCountedSinceStartUp) {
  LinkTracker tr(15);
  tr.line_error("frame: bad checksum");
  // The completed round between the two errors must not reset the total.
  tr.round_completed(at(1));
  tr.line_error("timeout: no complete answer");
  const LinkStatus s = tr.status(at(2));
  EXPECT_EQ(s.errors_total, 2);
  EXPECT_EQ(s.last_error, "timeout: no complete answer");
}

TEST_F(LinkStateTest, EachChangeIsToldOnceInOneLine) {
  // Builds a status by hand, without a tracker, so that the message can be tested for pairs of
  // states directly. Fields not set here keep their defaults.
  const auto st = [](LinkState state, int timeouts, int failed, const std::string& last) {
    LinkStatus s;
    s.state = state;
    s.timeouts_in_row = timeouts;
    s.failed_rounds_in_row = failed;
    s.last_error = last;
    return s;
  };
  const std::string rtn = "rtn: unit answered RTN 0x06";
  struct Case {
    LinkStatus before, now;
    int retry;
    std::string message;
  };
  // Counts and reason come from the later status: the fourth case has 4 failures before and 5 now,
  // and the message says 5. An empty reason drops the "(last: ...)" part. The retry wait appears
  // only on entering Failing, with 0 worded as "at once".
  const std::vector<Case> cases = {
      {st(LinkState::Waiting, 0, 0, ""), st(LinkState::Stalled, 3, 1, "timeout: x"), 1,
       "no answer from the unit: 3 time-outs in a row (last: timeout: x)"},
      {st(LinkState::Stalled, 5, 2, ""), st(LinkState::Answering, 0, 0, ""), 1,
       "the unit answers again"},
      {st(LinkState::Answering, 0, 0, ""), st(LinkState::Failing, 0, 3, rtn), 1,
       "rounds do not complete: 3 failed in a row (last: " + rtn + "); next try 1 s after each"},
      {st(LinkState::Stalled, 4, 4, ""), st(LinkState::Failing, 0, 5, rtn), 0,
       "the unit answers again, but rounds do not complete: 5 failed in a row (last: " + rtn +
           "); next try at once"},
      {st(LinkState::Failing, 0, 7, rtn), st(LinkState::Answering, 0, 0, rtn), 1,
       "rounds complete again"},
      {st(LinkState::Failing, 0, 7, rtn), st(LinkState::Stalled, 3, 8, ""), 1,
       "no answer from the unit: 3 time-outs in a row"},
      // Nothing to tell: the first round, or only the counts moved.
      {st(LinkState::Waiting, 0, 0, ""), st(LinkState::Answering, 0, 0, ""), 1, ""},
      {st(LinkState::Stalled, 3, 0, ""), st(LinkState::Stalled, 9, 6, ""), 1, ""},
  };
  for (const Case& c : cases) {
    const std::string m = site::link_change_message(c.before, c.now, c.retry);
    EXPECT_EQ(m, c.message);
    EXPECT_EQ(m.find('\n'), std::string::npos);
  }
}

TEST_F(LinkStateTest, ScreenLinesNameTheStateAndItsTimes) {
  LinkTracker tr(15);
  EXPECT_EQ(site::link_screen_lines(tr.status(at(0))),
            "unit waiting for the first round   0 time-outs in a row   last good round none\n");
  tr.round_completed(at(2));
  EXPECT_EQ(site::link_screen_lines(tr.status(at(3))),
            "unit answering   0 time-outs in a row   last good round 09:03:02\n");
  tr.timeouts(at(4), 1, false);
  tr.timeouts(at(6), 5, true);
  // The age is 20 - 2 = 18 s, over the limit of 15, which adds the second line.
  EXPECT_EQ(site::link_screen_lines(tr.status(at(20))),
            "unit STALLED since 09:03:04   5 time-outs in a row   last good round 09:03:02\n"
            "STALE VALUES: the last good round is 18 s old (limit 15 s)\n");
  // The stall has to end first, or the three failures that follow would leave the state at
  // Stalled.
  tr.timeouts(at(21), 0, false);
  for (int i = 0; i < 3; ++i) tr.round_failed(at(21 + i), "rtn: unit answered RTN 0x06");
  EXPECT_EQ(site::link_screen_lines(tr.status(at(24))),
            "unit FAILING since 09:03:21   0 time-outs in a row, 3 rounds failed in a row   "
            "last good round 09:03:02\n"
            "STALE VALUES: the last good round is 22 s old (limit 15 s)\n");
  LinkTracker cached(15);
  cached.cache_shown();
  // No round has completed, so there is no age to print and the line gives the cache as the reason
  // instead.
  EXPECT_NE(site::link_screen_lines(cached.status(at(0)))
                .find("STALE VALUES: from the cache, no round has completed"),
            std::string::npos);
}

TEST_F(LinkStateTest, LineModeTellsTheStateInOneLine) {
  LinkTracker tr(15);
  EXPECT_EQ(site::link_line(tr.status(at(0))),
            "link waiting; 0 time-outs in a row; 0 rounds failed in a row; last good round none");
  tr.round_completed(at(2));
  tr.timeouts(at(4), 1, false);
  tr.timeouts(at(6), 5, true);
  tr.round_failed(at(7), "timeout: x");
  // Unlike the screen, this form has no closing newline and names the failed rounds even when
  // there are none.
  EXPECT_EQ(site::link_line(tr.status(at(20))),
            "link stalled since 09:03:04; 5 time-outs in a row; 1 rounds failed in a row; "
            "last good round 09:03:02; values stale");
}

TEST_F(LinkStateTest, JsonCarriesTheStateTimesAndCounts) {
  LinkTracker tr(15);
  Json::Value v = strict_json(site::link_json(tr.status(at(0))));
  EXPECT_EQ(v["state"].asString(), "waiting");
  EXPECT_FALSE(v["stale"].asBool());
  // Times and ages that do not exist yet are null, so a reader can tell "no round so far" from an
  // age of 0.
  EXPECT_TRUE(v["since"].isNull());
  EXPECT_TRUE(v["last_good_round"].isNull());
  EXPECT_TRUE(v["last_good_age"].isNull());
  EXPECT_TRUE(v["last_error"].isNull());

  tr.round_completed(at(2));
  // The quotes check that the error text is escaped: strict_json must parse it and give back the
  // same string.
  tr.line_error("timeout: \"quoted\"");
  tr.timeouts(at(4), 1, false);
  tr.timeouts(at(6), 3, true);
  v = strict_json(site::link_json(tr.status(at(40))));
  EXPECT_EQ(v["state"].asString(), "stalled");
  EXPECT_TRUE(v["stale"].asBool());
  EXPECT_EQ(v["timeouts_in_row"].asInt(), 3);
  EXPECT_EQ(v["failed_rounds_in_row"].asInt(), 0);
  EXPECT_EQ(v["since"].asString(), "2024-05-17T09:03:04.000+00:00");
  EXPECT_EQ(v["last_good_round"].asString(), "2024-05-17T09:03:02.000+00:00");
  EXPECT_EQ(v["last_good_age"].asInt(), 38);
  // Only line_error() adds to this total; the three time-outs reported through timeouts() do not.
  EXPECT_EQ(v["errors_total"].asInt(), 1);
  EXPECT_EQ(v["last_error"].asString(), "timeout: \"quoted\"");
}

// The state reaches every form of a round: the screen's first lines, the
// round line's running total of line errors, the line mode and --json.
TEST_F(LinkStateTest, EveryStatusFormCarriesTheState) {
  LinkTracker tr(15);
  tr.line_error("frame: bad checksum");
  tr.line_error("timeout: no complete answer");
  tr.round_completed(at(0));
  site::RoundStatus s;
  s.round = 3;
  s.time = "2024-05-17 09:03:00";
  s.header = "smd-host  norv_538 (data id 1)  address 1  on /dev/ttyUSB0 at 9600 baud";
  s.errors = {"timeout: no complete answer"};
  // The link is a copy taken at this moment. It is Answering and stale at once, since the state
  // does not depend on the age of 30 s.
  s.link = tr.status(at(30));

  const std::string screen = site::render_screen(s, 80);
  // rfind with position 0 can match only at the very start, so this is a prefix check: header,
  // state line and stale line must come first, in that order.
  EXPECT_EQ(screen.rfind(s.header + "\nunit answering   0 time-outs in a row   last good round "
                                    "09:03:00\nSTALE VALUES: the last good round is 30 s old",
                         0),
            0u)
      << screen;
  // Two counts are in play: the one error listed for this round, and the tracker's 2 since start.
  EXPECT_NE(screen.find("1 line errors (2 since start)"), std::string::npos) << screen;

  const std::string line = site::render_lines(s);
  EXPECT_NE(line.find("; 2 line errors since start; values stale"), std::string::npos) << line;

  const std::string json = site::render_status_json(s);
  // Only the text up to the first newline is parsed as the JSON document.
  const Json::Value v = strict_json(json.substr(0, json.find('\n')));
  EXPECT_EQ(v["errors_total"].asInt(), 2);
  EXPECT_EQ(v["errors_left_out"].asInt(), 0);
  EXPECT_EQ(v["link"]["state"].asString(), "answering");
  EXPECT_TRUE(v["link"]["stale"].asBool());

  // Errors of a round beyond those kept still count.
  s.errors_left_out = 150;
  // The round's count is 1 kept + 150 left out = 151. The tracker was told of no more errors, so
  // its total stays 2.
  EXPECT_NE(site::render_screen(s, 80).find("151 line errors (2 since start)"), std::string::npos);
  EXPECT_NE(site::render_lines(s).find("; 151 line errors (last: timeout: no complete answer)"),
            std::string::npos);
  s.errors_left_out = 0;

  // Fresh values carry no mark.
  s.link = tr.status(at(1));
  // One second after the round the same tracker gives a fresh status. The case matters in these
  // searches: the screen writes STALE, the line mode writes stale.
  EXPECT_EQ(site::render_screen(s, 80).find("STALE"), std::string::npos);
  EXPECT_EQ(site::render_lines(s).find("stale"), std::string::npos);
}

}  // namespace
