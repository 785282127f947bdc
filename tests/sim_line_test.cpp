// Several simulated units on one line, as units share an RS-485 line: each
// answers only its own address with its own scenario's values (decoded by
// the device's own decoders), keeps its own state, and a faulty or silent
// unit costs only its own answers; an address no unit has gets no answer;
// the line's pacing is shared; the units of a line are read and checked.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>

#include "device/norv_538.h"
#include "sim/sim_service.h"
#include "sim/unit_spec.h"
#include "tests/support/device_rig.h"
#include "tests/support/sim_client.h"

namespace {

using norvsim::Service;
using norvsim::ServiceOptions;
using norvsim::UnitSpec;
using norvtest::command;
using norvtest::round_trip;
using Clock = std::chrono::steady_clock;

UnitSpec unit(int address, const norvsim::Scenario& sc) {
  UnitSpec u;
  u.address = address;
  u.scenario = sc;
  return u;
}

UnitSpec unit(int address, const std::string& builtin) { return unit(address, norvtest::builtin(builtin)); }

// The three units of the shared-line tests. Their systems differ where a
// wrong unit's answer would show: default has 6 modules and one DC unit
// carrying 45.6 A, two-dc 6 modules and two DC units (24.3 A and 21.3 A)
// behind a count byte, forty-modules 40 modules at 2.0 A.
std::vector<UnitSpec> three_units() {
  return {unit(1, "default"), unit(2, "two-dc"), unit(3, "forty-modules")};
}

// Log entries collected from the service thread.
struct Collected {
  std::mutex mu;
  std::vector<norvsim::LogEntry> entries;
  ServiceOptions options() {
    ServiceOptions o;
    o.log = [this](const norvsim::LogEntry& e) {
      std::lock_guard<std::mutex> lk(mu);
      entries.push_back(e);
    };
    return o;
  }
  std::vector<norvsim::LogEntry> of(norvsim::LogEntry::Kind k) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<norvsim::LogEntry> out;
    for (const auto& e : entries)
      if (e.kind == k) out.push_back(e);
    return out;
  }
};

// A line of units on an in-memory pair, a pseudo-terminal opened as a serial
// port, or a TCP listener, with the host's end of it.
struct Line {
  std::unique_ptr<Service> svc;
  std::unique_ptr<Port> host;
  std::string err;

  Line(const std::string& kind, const std::vector<UnitSpec>& units, const ServiceOptions& opt) {
    if (kind == "memory") {
      svc = Service::start_memory(units, opt, host, err);
      return;
    }
    svc = kind == "pty" ? Service::start_pty(units, opt, err) : Service::start_tcp(units, "127.0.0.1", 0, opt, err);
    if (!svc) return;
    host = make_port(svc->endpoint(), err);
    if (host && !host->open(9600)) err = host->error();
  }
  bool ok() const { return svc && host && host->is_open(); }
};

// The INFO of a good answer from the unit at adr, or a failed expectation.
std::vector<unsigned char> info_from(Port& port, unsigned char adr, unsigned char cid1, unsigned char cid2) {
  const std::vector<unsigned char> data = cid1 == 0x40 ? std::vector<unsigned char>{1} : std::vector<unsigned char>{};
  const norvtest::Exchange ex = round_trip(port, command(cid1, cid2, data, 0x20, adr));
  if (!ex.got) {
    ADD_FAILURE() << "no answer from address " << int(adr);
    return {};
  }
  EXPECT_EQ(ex.result.error, yd1363::FrameError::None) << ex.result.detail;
  EXPECT_EQ(ex.result.frame.adr, adr);
  EXPECT_EQ(ex.result.frame.cid1, cid1);
  EXPECT_EQ(ex.result.frame.cid2, 0);  // RTN
  return ex.result.frame.info;
}

// Reads the three analog answers of the unit at adr into dev's record
// through the device's decoders, each handed its part of the INFO as the
// poll cycle does. The decoders' own diagnostics on standard output are
// kept out of the test's output.
void decode_analog(Port& port, unsigned char adr, const norvsim::System& sys, norv_538& dev) {
  const std::vector<unsigned char> ac = info_from(port, adr, 0x40, 0x41);
  const std::vector<unsigned char> rc = info_from(port, adr, 0x41, 0x41);
  const std::vector<unsigned char> dc = info_from(port, adr, 0x42, 0x41);
  const std::size_t skip = sys.dc.count_byte ? 2 : 1;
  ASSERT_GE(ac.size(), 2u);
  ASSERT_FALSE(rc.empty());
  ASSERT_GT(dc.size(), skip);
  if (sys.dc.count_byte) {
    EXPECT_EQ(dc[1], sys.dc.units.size());
  }
  const int ac_len = static_cast<int>(ac.size()) - 1;
  const int rc_len = static_cast<int>(rc.size());
  const unsigned char* p = dc.data() + skip;
  const int dc_len = static_cast<int>(dc.size() - skip);
  int ac_r = 0, rc_r = 0, dc_r = 0, dc2_r = 0;
  {
    norvtest::StdoutCapture quiet;
    ac_r = dev.parse40_41(ac.data() + 1, ac_len);
    rc_r = dev.parse41_41(rc.data(), rc_len);
    dc_r = dev.parse42_41(p, dc_len);
    if (sys.dc.units.size() > 1 && dc_r > 0) dc2_r = dev.parse42_41_2(p + dc_r, dc_len - dc_r);
  }
  EXPECT_EQ(ac_r, ac_len);
  EXPECT_EQ(rc_r, rc_len);
  if (sys.dc.units.size() > 1) {
    ASSERT_GT(dc_r, 0);
    EXPECT_EQ(dc2_r, dc_len - dc_r);
  } else {
    EXPECT_EQ(dc_r, dc_len);
  }
}

// The record's analog values against a unit's system.
void expect_values_of(const norv_538_Data_t& rec, const norvsim::System& sys) {
  ASSERT_EQ(rec.acDist.channel_count, sys.ac.channels.size());
  for (std::size_t k = 0; k < sys.ac.channels.size(); ++k) {
    EXPECT_FLOAT_EQ(rec.acChannel[k].a.get(), sys.ac.channels[k].a.get()) << "AC input " << k;
    EXPECT_FLOAT_EQ(rec.acChannel[k].f.get(), sys.ac.channels[k].f.get()) << "AC input " << k;
  }
  EXPECT_TRUE(norvsim::same(rec.rc_common, sys.rc.group_value));
  ASSERT_EQ(rec.rc_channel_count, sys.rc.modules.size());
  for (std::size_t j = 0; j < sys.rc.modules.size() && j < 40; ++j)
    EXPECT_TRUE(norvsim::same(rec.rcChannel[j].value, sys.rc.modules[j].value)) << "module " << j;
  EXPECT_TRUE(norvsim::same(rec.dcDist.dc_v, sys.dc.units[0].voltage));
  EXPECT_FLOAT_EQ(rec.dcDist.dc_i.get(), sys.dc.units[0].current.get());
  if (sys.dc.units.size() > 1) {
    EXPECT_TRUE(norvsim::same(rec.dcDist2.dc_v, sys.dc.units[1].voltage));
    EXPECT_FLOAT_EQ(rec.dcDist2.dc_i.get(), sys.dc.units[1].current.get());
  } else {
    EXPECT_EQ(rec.dcDist2.dc_i.get(), 0.0f);
  }
}

class SharedLine : public ::testing::TestWithParam<const char*> {};

// Each address gets its own scenario's values, in rounds taken in turn; each
// unit counts only its own rounds; an address no unit has is answered by no
// one, and the line (not a unit) reports it.
TEST_P(SharedLine, EachUnitAnswersItsOwnAddressWithItsOwnValues) {
  Collected log;
  const std::vector<UnitSpec> units = three_units();
  Line line(GetParam(), units, log.options());
  ASSERT_TRUE(line.ok()) << line.err;
  EXPECT_EQ(line.svc->addresses(), (std::vector<int>{1, 2, 3}));

  // Unit 1 polled once, unit 2 twice, unit 3 three times, interleaved.
  const int rounds[] = {1, 2, 3};
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (pass >= rounds[i]) continue;
      SCOPED_TRACE(testing::Message() << "address " << units[i].address << ", pass " << pass);
      norv_538 dev;
      decode_analog(*line.host, static_cast<unsigned char>(units[i].address), units[i].scenario.system, dev);
      expect_values_of(dev.record, units[i].scenario.system);
    }
  }
  EXPECT_FALSE(round_trip(*line.host, command(0x40, 0x41, {1}, 0x20, 9), 500).got);
  // The line still serves its units after the unclaimed command.
  EXPECT_FALSE(info_from(*line.host, 2, 0x42, 0x41).empty());

  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_TRUE(line.svc->inspect(units[i].address, [&](const norvsim::Unit& u) {
      EXPECT_EQ(u.round(), rounds[i]) << "address " << units[i].address;
      EXPECT_EQ(u.answered_ok(), 3 * rounds[i] + (i == 1 ? 1 : 0)) << "address " << units[i].address;
    }));
  }
  EXPECT_FALSE(line.svc->inspect(9, [](const norvsim::Unit&) { ADD_FAILURE() << "no unit at 9"; }));
  line.svc->stop();

  // Every answer names the unit that gave it, which is the command's address.
  const auto answers = log.of(norvsim::LogEntry::Answer);
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(3 * (1 + 2 + 3) + 1));
  for (const auto& e : answers) EXPECT_EQ(e.unit, e.adr);
  const auto silent = log.of(norvsim::LogEntry::Silent);
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].unit, -1);
  EXPECT_EQ(silent[0].adr, 9);
  EXPECT_NE(silent[0].text.find("for address 9"), std::string::npos) << silent[0].text;
}

// Each unit keeps its own data flags and events: reading unit 1's status and
// alarms leaves unit 2's flags up, and unit 2's AC outage at its round 4
// leaves unit 1's AC input alone.
TEST_P(SharedLine, UnitsKeepTheirOwnFlagsAndEvents) {
  Line line(GetParam(), {unit(1, "default"), unit(2, "ac-outage")}, ServiceOptions{});
  ASSERT_TRUE(line.ok()) << line.err;
  auto flag = [&](unsigned char adr, unsigned char cid1, unsigned char cid2) {
    const std::vector<unsigned char> in = info_from(*line.host, adr, cid1, cid2);
    return in.empty() ? -1 : int(in[0]);
  };
  EXPECT_EQ(flag(1, 0x40, 0x43), 0x01);
  EXPECT_EQ(flag(1, 0x40, 0x44), 0x00);
  EXPECT_EQ(flag(2, 0x40, 0x41), 0x11);  // unit 2 has read nothing yet

  for (int round = 2; round <= 4; ++round) {
    flag(1, 0x40, 0x41);
    flag(2, 0x40, 0x41);
  }
  line.svc->inspect(1, [](const norvsim::Unit& u) {
    EXPECT_EQ(u.round(), 3);
    EXPECT_FLOAT_EQ(u.system().ac.channels[0].a.get(), 230.1f);
  });
  line.svc->inspect(2, [](const norvsim::Unit& u) {
    EXPECT_EQ(u.round(), 4);
    EXPECT_FLOAT_EQ(u.system().ac.channels[0].a.get(), 0.0f);
  });
  // The outage set unit 2's alarm bit; unit 1 stays quiet.
  EXPECT_EQ(flag(2, 0x40, 0x41) & 0x01, 0x01);
  EXPECT_EQ(flag(1, 0x40, 0x41), 0x00);
}

// A unit that never answers, or one whose answers are spoilt, costs only its
// own answers: the others on the line answer every command, interleaved.
TEST_P(SharedLine, AFaultyUnitDoesNotDisturbTheOthers) {
  struct Case {
    const char* what;
    const char* faults;
    bool answers;  // the faulty unit puts something on the line
    bool spoilt;   // and what it puts there is no good frame
  };
  const Case cases[] = {
      {"silent", R"([{"kind": "no_answer", "rate": 1}])", false, false},
      {"bad checksum", R"([{"kind": "bad_checksum", "rate": 1}])", true, true},
      {"noise and split", R"([{"kind": "noise", "rate": 1, "noise_bytes": 5}, {"kind": "split", "rate": 1, "pieces": 2, "gap_ms": 50}])",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    norvsim::Scenario faulty = norvtest::builtin("two-dc");
    faulty.faults = norvtest::scenario_from(std::string(R"({"rectifier": {}, "faults": )") + c.faults + "}").faults;
    ASSERT_FALSE(faulty.faults.empty());
    Line line(GetParam(), {unit(1, "default"), unit(2, faulty), unit(3, "forty-modules")}, ServiceOptions{});
    ASSERT_TRUE(line.ok()) << line.err;
    for (int round = 0; round < 3; ++round) {
      norv_538 one, three;
      decode_analog(*line.host, 1, norvtest::builtin("default").system, one);
      const norvtest::Exchange ex = round_trip(*line.host, command(0x42, 0x41, {}, 0x20, 2), c.answers ? 5000 : 400);
      EXPECT_EQ(ex.got, c.answers);
      if (ex.got) {
        EXPECT_EQ(ex.result.error != yd1363::FrameError::None, c.spoilt) << ex.result.detail;
      }
      decode_analog(*line.host, 3, norvtest::builtin("forty-modules").system, three);
      expect_values_of(one.record, norvtest::builtin("default").system);
      expect_values_of(three.record, norvtest::builtin("forty-modules").system);
    }
    line.svc->inspect(2, [](const norvsim::Unit& u) {
      ASSERT_FALSE(u.faults().fired().empty());
      EXPECT_EQ(u.faults().fired()[0], 3);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, SharedLine, ::testing::Values("memory", "pty", "tcp"));

// One line, one pacing: two commands for two units written back to back at
// 1200 baud. The second unit's answer waits for the first answer to leave
// the line, so its k-th character arrives no earlier than both commands'
// first, the first answer and k + 1 characters after the start.
TEST(SharedLinePacing, AnswersOfTwoUnitsTakeTurnsOnTheLine) {
  ServiceOptions opt;
  opt.baud = 1200;
  Line line("memory", {unit(1, "default"), unit(2, "default")}, opt);
  ASSERT_TRUE(line.ok()) << line.err;
  std::vector<unsigned char> both = command(0x41, 0x44, {}, 0x20, 1);
  const std::vector<unsigned char> second = command(0x41, 0x44, {}, 0x20, 2);
  const std::size_t first_cmd = both.size();
  both.insert(both.end(), second.begin(), second.end());

  std::vector<unsigned char> bytes;
  std::vector<Clock::time_point> at;
  std::vector<std::size_t> frame_ends;
  std::vector<int> adrs;
  yd1363::FrameParser parser([&](const yd1363::ParseResult& r) {
    frame_ends.push_back(bytes.size());
    adrs.push_back(r.frame.adr);
  });
  const auto t0 = Clock::now();
  ASSERT_TRUE(line.host->write_all(both.data(), both.size()));
  const auto until = t0 + std::chrono::seconds(30);
  unsigned char buf[256];
  while (frame_ends.size() < 2 && Clock::now() < until) {
    pollfd p{line.host->fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = line.host->read_some(buf, sizeof buf);
    if (n < 0) break;
    const auto now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      bytes.push_back(buf[i]);
      at.push_back(now);
      parser.feed(buf + i, 1);
    }
  }
  ASSERT_EQ(frame_ends.size(), 2u);
  EXPECT_EQ(adrs, (std::vector<int>{1, 2}));
  const auto char_ns = [](std::size_t n) { return static_cast<long long>(n) * 10000000000LL / 1200; };
  const std::size_t first_answer = frame_ends[0];
  int early = 0;
  for (std::size_t k = first_answer; k < bytes.size(); ++k) {
    const long long earliest = char_ns(first_cmd + first_answer + (k - first_answer) + 1);
    const long long got = std::chrono::duration_cast<std::chrono::nanoseconds>(at[k] - t0).count();
    if (got < earliest && early++ == 0)
      ADD_FAILURE() << "character " << k - first_answer << " of the second answer after " << got / 1000
                    << " us, its line time is " << earliest / 1000 << " us";
  }
  EXPECT_EQ(early, 0);
}

// ---- the units of a line, as text and as a whole ----

TEST(UnitSpecs, TextForms) {
  struct Case {
    const char* text;
    int address;          // -1: refused
    const char* scenario; // the scenario's name, or a part of the error
  };
  const std::string two_dc_file = std::string(NORV_SOURCE_DIR) + "/sim/scenarios/two-dc.json";
  const Case cases[] = {
      {"2", 2, "default"},
      {"0:ac-outage", 0, "ac-outage"},
      {"255:forty-modules", 255, "forty-modules"},
      {"007:two-dc", 7, "two-dc"},
      {"", -1, "expected ADDR or ADDR:SCENARIO"},
      {":default", -1, "expected ADDR or ADDR:SCENARIO"},
      {"256:default", -1, "unit \"256:default\": expected ADDR"},
      {"-1:default", -1, "expected ADDR"},
      {"1x:default", -1, "expected ADDR"},
      {"1:", -1, "no scenario after the colon"},
      {"1:nowhere", -1, "unit \"1:nowhere\": scenario \"nowhere\""},
      {"1:/nonexistent-dir/a:b.json", -1, "/nonexistent-dir/a:b.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UnitSpec u;
    std::string err;
    const bool ok = norvsim::parse_unit_spec(c.text, u, err);
    EXPECT_EQ(ok, c.address >= 0) << err;
    if (ok) {
      EXPECT_EQ(u.address, c.address);
      EXPECT_EQ(u.effective_address(), c.address);
      EXPECT_EQ(u.scenario.name, c.scenario);
    } else {
      EXPECT_NE(err.find(c.scenario), std::string::npos) << err;
    }
  }
  // A file after the address (the first colon ends the address).
  UnitSpec u;
  std::string err;
  ASSERT_TRUE(norvsim::parse_unit_spec("4:" + two_dc_file, u, err)) << err;
  EXPECT_EQ(u.address, 4);
  EXPECT_EQ(u.scenario.system.dc.units.size(), 2u);
  EXPECT_EQ(u.scenario_label(), two_dc_file);
}

// One unit per address, counting a unit that keeps its scenario's address.
TEST(UnitSpecs, EveryAddressOnce) {
  struct Case {
    const char* what;
    std::vector<UnitSpec> units;
    const char* error;  // nullptr: accepted
  };
  norvsim::Scenario at5 = norvtest::builtin("default");
  at5.address = 5;
  const Case cases[] = {
      {"three units", three_units(), nullptr},
      {"the scenario's address", {unit(-1, at5), unit(1, "default")}, nullptr},
      {"no units", {}, "at least one unit"},
      {"twice the same address", {unit(1, "default"), unit(2, "two-dc"), unit(2, "ac-outage")},
       "address 2 is taken twice (units 2:two-dc and 2:ac-outage)"},
      {"an override onto the scenario's address", {unit(-1, at5), unit(5, "two-dc")}, "address 5 is taken twice"},
      {"an address out of range", {unit(300, "default")}, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(norvsim::check_unit_specs(c.units, err), c.error == nullptr) << err;
    if (c.error) {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    // The line refuses what the check refuses, on every kind of line.
    std::unique_ptr<Port> host;
    std::string start_err;
    auto svc = Service::start_memory(c.units, ServiceOptions{}, host, start_err);
    EXPECT_EQ(svc != nullptr, c.error == nullptr) << start_err;
    if (c.error) {
      EXPECT_EQ(start_err, err);
      EXPECT_FALSE(Service::start_pty(c.units, ServiceOptions{}, start_err));
      EXPECT_FALSE(Service::start_tcp(c.units, "127.0.0.1", 0, ServiceOptions{}, start_err));
    }
  }
  std::vector<UnitSpec> texts_out;
  std::string err;
  EXPECT_FALSE(norvsim::parse_unit_specs({"1:default", "3", "1:two-dc"}, texts_out, err));
  EXPECT_NE(err.find("address 1 is taken twice"), std::string::npos) << err;
  ASSERT_TRUE(norvsim::parse_unit_specs({"1:default", "3", "2:two-dc"}, texts_out, err)) << err;
  EXPECT_EQ(texts_out.size(), 3u);
}

// The one-unit address option and a list of units exclude each other.
TEST(UnitSpecs, TheAddressOptionIsForOneUnit) {
  ServiceOptions opt;
  opt.address = 4;
  std::unique_ptr<Port> host;
  std::string err;
  EXPECT_FALSE(Service::start_memory(three_units(), opt, host, err));
  EXPECT_NE(err.find("give each unit its address"), std::string::npos) << err;
  auto svc = Service::start_memory(norvtest::builtin("default"), opt, host, err);
  ASSERT_TRUE(svc) << err;
  EXPECT_EQ(svc->addresses(), std::vector<int>{4});
}

// Log lines name the unit that reports them, or the line.
TEST(LogFormat, EntriesNameTheirUnit) {
  struct Case {
    int unit;
    bool json;
    const char* want;
  };
  const Case cases[] = {
      {2, false, "    1.250 unit 2   answer     41 RTN 00 [01] rectifier analog values"},
      {-1, false, "    1.250 line     answer     41 RTN 00 [01] rectifier analog values"},
      {17, true, R"({"adr":17,"cid1":65,"info":"01","kind":"answer","rtn":0,"t":1.25,"text":"rectifier analog values","unit":17})"},
      {-1, true, R"({"adr":17,"cid1":65,"info":"01","kind":"answer","rtn":0,"t":1.25,"text":"rectifier analog values"})"},
  };
  for (const Case& c : cases) {
    norvsim::LogEntry e;
    e.kind = norvsim::LogEntry::Answer;
    e.t = 1.25;
    e.unit = c.unit;
    e.adr = 17;
    e.cid1 = 0x41;
    e.rtn = 0;
    e.has_info = true;
    e.info = {1};
    e.text = "rectifier analog values";
    EXPECT_EQ(c.json ? norvsim::format_log_json(e) : norvsim::format_log_text(e), c.want);
  }
}

}  // namespace
