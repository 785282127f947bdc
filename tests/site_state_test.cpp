// The site's state as the outputs that leave the site read it, and remote
// controls asked for from other threads: the news feed's bounds, what a
// reload keeps, the control desk's refusals and withdrawals, and a site of
// simulated units run in this process with a control sent through the desk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "site/config/options.h"
#include "site/state/control_desk.h"
#include "site/site_host.h"
#include "site/state/site_state.h"

namespace {

using namespace std::chrono_literals;
using site::ControlAsk;
using site::ControlDesk;
using site::ControlStatus;
using site::DeviceView;
using site::News;
using site::NewsKind;
using site::SiteState;

DeviceView view(const std::string& name, std::uint32_t data_id) {
  DeviceView v;
  v.name = name;
  v.data_id = data_id;
  return v;
}

News round_news(const std::string& device, long long round) {
  News n;
  n.kind = NewsKind::Round;
  n.device = device;
  n.round = round;
  return n;
}

TEST(SiteState, NewsFeedKeepsOrderBoundsAndCountsWhatAReaderMissed) {
  SiteState st(4);
  st.reset("s", 15, {view("a", 1)});
  for (int i = 1; i <= 6; ++i) st.add_news(round_news("a", i));
  EXPECT_EQ(st.last_seq(), 6u);
  struct Case {
    std::uint64_t after;
    std::size_t max;
    std::vector<long long> rounds;
    std::uint64_t lost;
  };
  const Case cases[] = {
      {0, 100, {3, 4, 5, 6}, 2},  // the two oldest are no longer kept
      {2, 100, {3, 4, 5, 6}, 0},
      {4, 100, {5, 6}, 0},
      {3, 1, {4}, 0},             // at most max, oldest first
      {6, 100, {}, 0},            // nothing new
      {9, 100, {}, 0},            // a reader ahead (after a restart) gets nothing
  };
  for (const Case& c : cases) {
    std::uint64_t lost = 99;
    const auto got = st.news_since(c.after, c.max, lost);
    std::vector<long long> rounds;
    for (const News& n : got) rounds.push_back(n.round);
    EXPECT_EQ(rounds, c.rounds) << "after " << c.after;
    EXPECT_EQ(lost, c.lost) << "after " << c.after;
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].seq, got[i - 1].seq + 1);
  }
}

TEST(SiteState, ReloadKeepsTheRecordOfADeviceThatStaysOnly) {
  SiteState st;
  st.reset("s", 15, {view("a", 1), view("b", 2), view("c", 3)});
  for (std::size_t i = 0; i < 3; ++i)
    st.update(i, [](DeviceView& v) {
      v.has_record = true;
      v.record[0] = 0x5a;
    });
  // "a" stays as it was, "b" changed its data id, "c" is gone, "d" is new.
  st.reset("s2", 20, {view("a", 1), view("b", 9), view("d", 4)});
  const site::SiteSnapshot snap = st.snapshot();
  EXPECT_EQ(snap.site, "s2");
  EXPECT_EQ(snap.max_age, 20);
  ASSERT_EQ(snap.devices.size(), 3u);
  EXPECT_TRUE(snap.devices[0].has_record);
  EXPECT_EQ(snap.devices[0].record[0], 0x5a);
  EXPECT_FALSE(snap.devices[1].has_record);
  EXPECT_FALSE(snap.devices[2].has_record);
  DeviceView out;
  EXPECT_FALSE(st.device("c", out));
  EXPECT_TRUE(st.device("d", out));
  EXPECT_FALSE(st.update(7, [](DeviceView&) {}));
}

TEST(SiteState, StaleAndAgeFollowTheRecordTime) {
  DeviceView v;
  const auto now = norv::WallClock::now();
  EXPECT_TRUE(site::record_stale(v, 15, now));
  EXPECT_LT(site::record_age(v, now), 0);
  v.has_record = true;
  v.record_time = now - 10s;
  EXPECT_FALSE(site::record_stale(v, 15, now));
  EXPECT_NEAR(site::record_age(v, now), 10.0, 0.01);
  v.record_time = now - 16s;
  EXPECT_TRUE(site::record_stale(v, 15, now));
}

TEST(SiteState, WaitingReadersWakeForNewsAndForClose) {
  SiteState st;
  std::atomic<bool> woke{false};
  std::thread reader([&] {
    woke = st.wait_news(0, 20s);
  });
  std::this_thread::sleep_for(20ms);
  st.add_news(round_news("a", 1));
  reader.join();
  EXPECT_TRUE(woke);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    st.close();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(st.wait_news(1, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  closer.join();
  EXPECT_TRUE(st.closed());
}

TEST(ControlDesk, RefusesWhenFullOrClosedAndWithdrawsWhatWasNotSent) {
  ControlDesk desk(1);
  ControlAsk ask{"d", 320, "419500201001", "test"};
  // Nobody takes the jobs: the first waits and is withdrawn, nothing sent.
  std::thread first([&] {
    const site::ControlOutcome o = desk.run(ask, 300ms);
    EXPECT_EQ(o.status, ControlStatus::TimedOut);
    EXPECT_NE(o.error.find("nothing was sent"), std::string::npos) << o.error;
  });
  while (!desk.has_waiting()) std::this_thread::sleep_for(1ms);
  const site::ControlOutcome busy = desk.run(ask, 10ms);
  EXPECT_EQ(busy.status, ControlStatus::Busy);
  first.join();
  // The withdrawn job is not handed to the driving thread.
  EXPECT_TRUE(desk.take_waiting().empty());

  // A job the driving thread has begun is no longer withdrawn.
  std::thread second([&] {
    const site::ControlOutcome o = desk.run(ask, 20s);
    EXPECT_EQ(o.status, ControlStatus::Done);
    EXPECT_EQ(o.result, 0);
  });
  std::deque<ControlDesk::JobPtr> jobs;
  while ((jobs = desk.take_waiting()).empty()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(desk.begin(jobs.front()));
  jobs.front()->outcome.status = ControlStatus::Done;
  jobs.front()->outcome.result = 0;
  desk.finish(jobs.front());
  second.join();

  // Closing ends what waits and refuses what comes.
  std::thread third([&] { EXPECT_EQ(desk.run(ask, 20s).status, ControlStatus::Stopped); });
  while (!desk.has_waiting()) std::this_thread::sleep_for(1ms);
  desk.close();
  third.join();
  EXPECT_EQ(desk.run(ask, 10ms).status, ControlStatus::Stopped);
  desk.reopen();
  EXPECT_EQ(desk.run(ask, 10ms).status, ControlStatus::TimedOut);
}

// A control already sent when the desk closes (a reload or the stop) is
// answered at once: the thread that would end it is the one closing, and
// must not wait for its asker. The desk opened again serves the next.
TEST(ControlDesk, CloseAnswersAControlAlreadySent) {
  ControlDesk desk;
  ControlAsk ask{"d", 320, "419500201001", "test"};
  site::ControlOutcome o;
  std::thread asker([&] { o = desk.run(ask, 3600s); });
  std::deque<ControlDesk::JobPtr> jobs;
  while ((jobs = desk.take_waiting()).empty()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(desk.begin(jobs.front()));
  desk.close();
  desk.reopen();  // at once, as a reload does: the asker is answered all the same
  asker.join();
  EXPECT_EQ(o.status, ControlStatus::Stopped);
  EXPECT_NE(o.error.find("under way"), std::string::npos) << o.error;
  // The line ends the control later; nobody waits for it any more.
  desk.finish(jobs.front());

  std::thread next([&] { o = desk.run(ask, 3600s); });
  while ((jobs = desk.take_waiting()).empty()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(desk.begin(jobs.front()));
  jobs.front()->outcome.status = ControlStatus::Done;
  desk.finish(jobs.front());
  next.join();
  EXPECT_EQ(o.status, ControlStatus::Done);
}

// A site of simulated units in this process: the state gets each device's
// record and alarms, and a control asked for on another thread is sent to
// the right unit between rounds and acknowledged.
TEST(SiteHostState, OutputsSeeRecordsAlarmsAndRunControls) {
  char dir[] = "/tmp/site_state_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string site_file = std::string(dir) + "/site.json";
  std::ofstream(site_file) << R"({"site":"t","max_age":15,"lines":[
    {"name":"bus","port":"sim:","devices":[
      {"name":"u1","address":1,"data_id":1,"scenario":"default"},
      {"name":"u2","address":2,"data_id":2,"scenario":"ac-outage"}]}]})";
  site::HostOptions opt;
  opt.site = site_file;
  opt.rounds = 5;
  opt.timeout = 60;
  opt.events = std::string(dir) + "/events.jsonl";

  site::SiteState* state = nullptr;
  site::ControlDesk* desk = nullptr;
  std::atomic<bool> started{false}, stopped{false};
  site::SiteOutputs outputs;
  outputs.start = [&](const site::SiteConfig& cfg, site::SiteState& s, site::ControlDesk& d,
                      const site::SiteOutputs::Note&, std::string&) {
    EXPECT_EQ(cfg.name, "t");
    state = &s;
    desk = &d;
    started = true;
    return true;
  };
  outputs.stop = [&] { stopped = true; };

  site::ControlOutcome done, unknown;
  bool saw_alarm = false;
  std::string alarm_english;
  std::thread asker([&] {
    while (!started) std::this_thread::sleep_for(5ms);
    // The first record of each device, then the controls, then the
    // outage that ac-outage brings at its fourth round.
    std::uint64_t seen = 0;
    auto wait_for = [&](auto ready) {
      for (int i = 0; i < 600 && !ready(); ++i) {
        state->wait_news(seen, 100ms);
        seen = state->last_seq();
      }
    };
    wait_for([&] {
      DeviceView a, b;
      return state->device("u1", a) && state->device("u2", b) && a.has_record &&
             b.has_record && !a.from_cache;
    });
    unknown = desk->run(ControlAsk{"nobody", 320, "419500201001", "test"}, 20s);
    done = desk->run(ControlAsk{"u1", 320, "419500201001", "test"}, 30s);
    wait_for([&] {
      DeviceView b;
      if (!state->device("u2", b) || b.alarms.empty()) return false;
      saw_alarm = true;
      alarm_english = b.alarms.front().english;
      return true;
    });
  });
  const int rc = site::run_site(opt, nullptr, &outputs);
  asker.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(saw_alarm) << "ac-outage raises alarms";
  EXPECT_FALSE(alarm_english.empty());
  EXPECT_EQ(unknown.status, ControlStatus::UnknownDevice);
  EXPECT_EQ(done.status, ControlStatus::Done) << done.error;
  EXPECT_EQ(done.result, 0);
  EXPECT_TRUE(done.acknowledged);

  // The control went to u1 only, logged with its origin.
  std::ifstream ev(opt.events);
  std::string line, control_line;
  int u1_rectifier_commands = 0, u2_rectifier_commands = 0;
  while (std::getline(ev, line)) {
    if (line.find("\"event\":\"control\"") != std::string::npos) control_line = line;
    if (line.find("\"event\":\"command\"") != std::string::npos &&
        line.find("\"cid1\":65,\"cid2\":69") != std::string::npos) {
      if (line.find("\"device\":\"u1\"") != std::string::npos) ++u1_rectifier_commands;
      if (line.find("\"device\":\"u2\"") != std::string::npos) ++u2_rectifier_commands;
    }
  }
  EXPECT_NE(control_line.find("\"device\":\"u1\""), std::string::npos) << control_line;
  EXPECT_NE(control_line.find("\"origin\":\"test\""), std::string::npos) << control_line;
  EXPECT_NE(control_line.find("\"acknowledged\":true"), std::string::npos) << control_line;
  EXPECT_EQ(u1_rectifier_commands, 1);
  EXPECT_EQ(u2_rectifier_commands, 0);
  std::remove(opt.events.c_str());
  std::remove(site_file.c_str());
  rmdir(dir);
}

}  // namespace
