// Per-device health of the site host: the state from the line and the
// transport, the round period, the counters by kind of trouble, snapshots
// that are of one moment, and the site host's small text rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "site/state/device_health.h"
#include "site/site_host.h"
#include "site/console/site_view.h"

namespace {

using namespace std::chrono_literals;
using site::DeviceHealth;
using site::HealthBoard;
using site::HealthState;
using site::HealthTracker;
using Mono = std::chrono::steady_clock::time_point;

// The rows together fix the order in which causes win: a closed line beats a stalled unit, a
// stalled unit beats both the lack of a first round and the age of the last one, and only then
// does the age choose between Answering and Stale.
TEST(DeviceHealth, StateFollowsTheLineTheUnitAndTheAgeOfTheLastRound) {
  const Mono t0{};
  struct Case {
    const char* what;
    bool had_round;       // a round completed at t0
    std::chrono::seconds at;
    bool line_open;
    bool stalled;
    HealthState want;
  };
  const Case cases[] = {
      {"nothing yet", false, 5s, true, false, HealthState::Starting},
      {"silent from the start", false, 5s, true, true, HealthState::Stalled},
      {"line down from the start", false, 5s, false, false, HealthState::LineLost},
      {"fresh round", true, 3s, true, false, HealthState::Answering},
      {"at max_age still fresh", true, 15s, true, false, HealthState::Answering},
      {"past max_age", true, 16s, true, false, HealthState::Stale},
      {"silent after rounds", true, 3s, true, true, HealthState::Stalled},
      {"line lost wins over stalled", true, 3s, false, true, HealthState::LineLost},
  };
  for (const Case& c : cases) {
    // The third argument is the maximum age in seconds. The bound is inclusive: a round completed
    // at t0 still counts as fresh at 15 s and is stale at 16 s. A new tracker per row keeps one
    // case from leaking into the next.
    HealthTracker t("d", "l", 15);
    // Two clocks go in. The age is judged on the monotonic one, which the test moves by hand from
    // t0, so the real wall time given here has no effect on the state.
    if (c.had_round) t.round_completed(t0, norv::WallClock::now());
    t.update(t0 + c.at, c.line_open, c.stalled);
    EXPECT_EQ(t.health().state, c.want) << c.what;
  }
}

// No call to update() is made here, so the state in the JSON further down is still "starting"
// although two rounds completed: rounds and counters alone do not move the state.
TEST(DeviceHealth, CountsByKindAndRoundPeriod) {
  HealthTracker t("u1", "bus", 15);
  const Mono t0{};
  t.command();
  t.command();
  t.command();
  t.answer(true);
  // An answer with a bad RTN still counts as an answer, so answers ends at 2 while rtn_errors goes
  // to 1.
  t.answer(false);
  using K = TransportErrorKind;
  // Seven errors go in, but only Timeout and Frame show in the counters checked below: two
  // time-outs and one bad frame. Address, Unexpected and Port must not be added to bad_frames, and
  // Rtn must not raise rtn_errors a second time.
  for (K kind : {K::Timeout, K::Timeout, K::Frame, K::Rtn, K::Address, K::Unexpected, K::Port})
    t.transport_error(kind);
  t.line_lost();
  EXPECT_EQ(t.health().round_period_s, 0) << "no period before two rounds";
  t.round_completed(t0 + 1s, norv::WallClock::now());
  EXPECT_EQ(t.health().round_period_s, 0);
  // The period is the distance between the two completions on the monotonic clock: 3.5 s - 1.0 s =
  // 2.5 s.
  t.round_completed(t0 + 3500ms, norv::WallClock::now());
  const DeviceHealth& h = t.health();
  EXPECT_DOUBLE_EQ(h.round_period_s, 2.5);
  EXPECT_EQ(h.rounds, 2);
  EXPECT_EQ(h.commands, 3);
  EXPECT_EQ(h.answers, 2);
  EXPECT_EQ(h.rtn_errors, 1) << "counted from the answer's RTN, not again from the error";
  EXPECT_EQ(h.timeouts, 2);
  EXPECT_EQ(h.bad_frames, 1);
  EXPECT_EQ(h.line_losses, 1);
  EXPECT_TRUE(h.has_last_good);
  const std::string j = site::health_json(h);
  for (const char* part : {"\"name\":\"u1\"", "\"line\":\"bus\"", "\"state\":\"starting\"",
                           "\"round_period\":2.5", "\"rounds\":2", "\"timeouts\":2",
                           "\"bad_frames\":1", "\"rtn_errors\":1", "\"line_losses\":1"})
    EXPECT_NE(j.find(part), std::string::npos) << part << " in " << j;
  // Without a completed round the member is still written, as null, so readers of the JSON find it
  // in either case.
  HealthTracker fresh("x", "y", 15);
  EXPECT_NE(site::health_json(fresh.health()).find("\"last_good_round\":null"), std::string::npos);
}

// The writer gives all eight devices the same number before each put_all, so a snapshot holding
// two different numbers can only have been taken halfway through a put. This breaks if put_all
// releases the board between devices.
TEST(HealthBoard, ASnapshotIsOfOneMoment) {
  HealthBoard board;
  std::vector<DeviceHealth> all(8);
  for (std::size_t i = 0; i < all.size(); ++i) all[i].name = "device-with-a-long-name-" + std::to_string(i);
  // The devices start with equal counters, so a snapshot taken before the writer's first put
  // passes too.
  board.reset(all);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<const DeviceHealth*> list;
    // The list points into the vector, which therefore must not grow or shrink while the writer
    // runs. The main thread reads only its size meanwhile, never the devices the writer is
    // changing.
    for (auto& h : all) list.push_back(&h);
    for (long long k = 1; !stop; ++k) {
      for (auto& h : all) h.commands = k;
      board.put_all(list);
    }
  });
  for (int n = 0; n < 2000; ++n) {
    const auto snap = board.snapshot();
    ASSERT_EQ(snap.size(), all.size());
    for (const auto& h : snap) ASSERT_EQ(h.commands, snap[0].commands) << "a snapshot mixed two moments";
  }
  // The flag has to be set before the join, since the writer loops until it sees it.
  stop = true;
  writer.join();
  DeviceHealth extra;
  extra.name = "new";
  // A name the board does not hold yet is added rather than dropped: 8 devices become 9.
  board.put(extra);
  EXPECT_EQ(board.snapshot().size(), all.size() + 1);
}

TEST(HealthBoard, DevicesPutByTheirPlaceChangeOnlyThemselves) {
  HealthBoard board;
  std::vector<DeviceHealth> all(4);
  for (std::size_t i = 0; i < all.size(); ++i) all[i].name = "d" + std::to_string(i);
  board.reset(all);
  // These are copies, so the originals keep their names and zero counters and can serve as the
  // expected values below.
  DeviceHealth two = all[2], one = all[1];
  two.commands = 5;
  one.commands = 7;
  // d1 given at d3's place: put by its name, d3 left as it was.
  board.put_places({{2, &two}, {3, &one}});
  const auto snap = board.snapshot();
  ASSERT_EQ(snap.size(), all.size());
  // In board order: d1 got 7 through its name, d2 got 5 at its own place, and d0 and d3 keep 0.
  const long long want[] = {0, 7, 5, 0};
  for (std::size_t i = 0; i < snap.size(); ++i) {
    EXPECT_EQ(snap[i].name, all[i].name);
    EXPECT_EQ(snap[i].commands, want[i]) << snap[i].name;
  }
}

// The rows cover where the comma goes: after an event member, before the first member when there
// is no event, and none at all for an empty object. Text that is not an object comes back
// unchanged.
TEST(SiteHostText, DeviceGoesRightAfterTheEventMember) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"event":"publish","data_id":1})", R"({"event":"publish","device":"u1","data_id":1})"},
      {R"({"event":"reset"})", R"({"event":"reset","device":"u1"})"},
      {R"({"x":1})", R"({"device":"u1","x":1})"},
      {R"({})", R"({"device":"u1"})"},
      {"not json", "not json"},
  };
  for (const Case& c : cases) EXPECT_EQ(site::with_device(c.in, "u1"), c.want) << c.in;
  // The device name is escaped as a JSON string, so a quote in it cannot end the value early.
  EXPECT_EQ(site::with_device(R"({"event":"x"})", "a\"b"), R"({"event":"x","device":"a\"b"})");
  // Into a kept buffer: each line replaces what it held.
  std::string buf(200, 'z');
  for (const Case& c : cases) {
    // The buffer starts with 200 characters, longer than any expected line, so a call that
    // appended or left an old tail would fail the comparison.
    site::with_device(c.in, "u1", buf);
    EXPECT_EQ(buf, c.want) << c.in;
  }
}

TEST(SiteHostText, SingleDeviceOptionsAreRefusedWithASite) {
  site::HostOptions o;
  o.site = "site.json";
  // An empty result means no conflict; otherwise the text is the message to show.
  EXPECT_EQ(site::site_option_conflict(o), "");
  o.json = true;
  o.rounds = 3;
  o.timeout = 9;
  o.events = "ev";
  // Queries ask every device, a trace records a site of one line (refused
  // when the file is read), host settings win over the file's.
  o.queries.push_back("k");
  o.trace = "line.trc";
  o.max_age = 30;
  o.retry_interval = 0;
  o.cache_max_age = 60;
  o.history_keep_days = 7;
  EXPECT_EQ(site::site_option_conflict(o), "") << "run and output options go with a site";
  // What names a device or its line: the site file says it.
  const std::pair<const char*, void (*)(site::HostOptions&)> single[] = {
      {"--port", [](site::HostOptions& r) { r.port = "/dev/ttyS0"; }},
      {"--config", [](site::HostOptions& r) { r.config = "c.json"; }},
      {"--address", [](site::HostOptions& r) { r.address = 3; }},
      {"--id", [](site::HostOptions& r) { r.id = 7; }},
      {"--cache", [](site::HostOptions& r) { r.cache = "x"; }},
      {"--scenario", [](site::HostOptions& r) { r.scenario = "two-dc"; }},
      {"--plugin", [](site::HostOptions& r) { r.plugin = "p.so"; }},
      {"--type", [](site::HostOptions& r) { r.type = "t"; }},
      {"--baud", [](site::HostOptions& r) { r.baud = 19200; }},
      {"--control", [](site::HostOptions& r) { r.controls.push_back({300, "x", false}); }},
  };
  // Each option is set alone on fresh options, so the refusal can only come from that one, and the
  // message has to begin with its name.
  for (const auto& s : single) {
    site::HostOptions r;
    r.site = "site.json";
    s.second(r);
    EXPECT_EQ(site::site_option_conflict(r).rfind(s.first, 0), 0u) << s.first;
  }
}

TEST(SiteHostText, CommandLineSettingsWinOverTheSiteFiles) {
  site::SiteConfig cfg;
  cfg.max_age = 40;
  cfg.retry_interval = 5;
  cfg.cache_max_age = 100;
  cfg.history_keep_days = 30;
  site::HostOptions o;
  // The options are still untouched in this first pass. The same cfg is then used for the second
  // pass, where each value given replaces the one from the file.
  site::apply_option_overrides(o, cfg);
  EXPECT_EQ(cfg.max_age, 40) << "options left at their defaults keep the file's settings";
  EXPECT_EQ(cfg.retry_interval, 5);
  EXPECT_EQ(cfg.cache_max_age, 100);
  EXPECT_EQ(cfg.history_keep_days, 30);
  o.max_age = 20;
  o.retry_interval = 2;
  // Zero is a setting of its own here, not a sign that the option is missing: it must replace the
  // file's 100.
  o.cache_max_age = 0;
  o.history_keep_days = 365;
  site::apply_option_overrides(o, cfg);
  EXPECT_EQ(cfg.max_age, 20);
  EXPECT_EQ(cfg.retry_interval, 2);
  EXPECT_EQ(cfg.cache_max_age, 0);
  EXPECT_EQ(cfg.history_keep_days, 365);
}

// Each row runs the real argument parser and then the override step, so the split of "[::1]:9001"
// into "::1" and 9001 is checked along with who wins. Port 0 must also replace the file's 8600.
TEST(SiteHostText, HttpOptionListensWhereItSaysNotWhereTheFileDoes) {
  // The file listens on every address; --http PORT alone means loopback.
  const struct {
    const char* arg;  // nullptr: no --http
    const char* listen;
    int port;
  } cases[] = {
      {nullptr, "0.0.0.0", 8600},
      {"9000", "127.0.0.1", 9000},
      {"0", "127.0.0.1", 0},
      {"[::1]:9001", "::1", 9001},
      {"0.0.0.0:9002", "0.0.0.0", 9002},
      {"192.0.2.7:9003", "192.0.2.7", 9003},
  };
  for (const auto& c : cases) {
    site::SiteConfig cfg;
    cfg.http.enabled = true;
    cfg.http.listen = "0.0.0.0";
    cfg.http.port = 8600;
    std::vector<const char*> argv = {"smd-host", "--site", "site.json"};
    if (c.arg) {
      argv.push_back("--http");
      argv.push_back(c.arg);
    }
    site::HostOptions o;
    std::string err;
    ASSERT_TRUE(site::parse_host_options(static_cast<int>(argv.size()), argv.data(), o, err)) << err;
    site::apply_option_overrides(o, cfg);
    // A std::string cannot be built from a null pointer, so the row without --http gets a
    // printable name.
    const std::string name = c.arg ? c.arg : "(none)";
    EXPECT_EQ(cfg.http.listen, c.listen) << name;
    EXPECT_EQ(cfg.http.port, c.port) << name;
    EXPECT_TRUE(cfg.http.enabled) << name;
  }
}

}  // namespace
