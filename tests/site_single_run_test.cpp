// The options of a single-device run as a site of one device: the address
// the transport uses, the settings the device is given as they were, the
// single-device run's messages for a bad port or scenario, and the host settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "site/single_run.h"

namespace {

class SingleRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/single_run_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::remove((dir_ + "/c.json").c_str());
    rmdir(dir_.c_str());
  }
  std::string config(const std::string& text) {
    const std::string p = dir_ + "/c.json";
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

TEST_F(SingleRunTest, TheAddressComesFromTheOptionOrTheConfiguration) {
  struct Case {
    const char* config;  // nullptr: no --config
    int option;          // --address, -1 when not given
    int site_address;    // what the transport uses
    const char* setting; // appSetting.address the device is given, nullptr: none
  };
  const Case cases[] = {
      {nullptr, -1, 1, nullptr},
      {nullptr, 9, 9, "9"},
      {R"({"appSetting":{"address":"7"}})", -1, 7, "7"},
      {R"({"appSetting":{"address":7}})", -1, 7, "7"},
      {R"({"appSetting":{"address":"7"}})", 3, 3, "3"},
      // Out of range: the site takes 1, and the device is given the text as
      // it was, to refuse with its own reason.
      {R"({"appSetting":{"address":"300"}})", -1, 1, "300"},
      {R"({"appSetting":{"address":"x"}})", -1, 1, "x"},
  };
  for (const Case& c : cases) {
    site::HostOptions o;
    if (c.config) o.config = config(c.config);
    o.address = c.option;
    site::SingleRun run;
    std::string err;
    ASSERT_EQ(site::single_run_from_options(o, run, err), 0) << (c.config ? c.config : "") << ": " << err;
    ASSERT_EQ(run.cfg.lines.size(), 1u);
    ASSERT_EQ(run.cfg.lines[0].devices.size(), 1u);
    const site::DeviceConfig& d = run.cfg.lines[0].devices[0];
    EXPECT_EQ(d.address, c.site_address) << (c.config ? c.config : "") << " --address " << c.option;
    const Json::Value& a = run.settings["appSetting"]["address"];
    if (c.setting) EXPECT_EQ(a.asString(), c.setting) << (c.config ? c.config : "");
    else EXPECT_TRUE(a.isNull());
    EXPECT_EQ(d.config_file, o.config);
  }
}

TEST_F(SingleRunTest, BadPortsAndScenariosAreToldAsTheBenchHostTellsThem) {
  struct Case {
    const char* port;
    const char* scenario;
    const char* starts;
  };
  const Case cases[] = {
      {"tcp:nohost", "", "bad port tcp:nohost: "},
      {"ttyUSB0", "", "bad port ttyUSB0: "},
      {"sim", "no-such-scenario", "cannot start the simulated unit: "},
  };
  for (const Case& c : cases) {
    site::HostOptions o;
    o.port = c.port;
    o.scenario = c.scenario;
    site::SingleRun run;
    std::string err;
    EXPECT_EQ(site::single_run_from_options(o, run, err), 2) << c.port;
    EXPECT_EQ(err.rfind(c.starts, 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
  site::HostOptions o;
  o.config = dir_ + "/missing.json";
  site::SingleRun run;
  std::string err;
  EXPECT_EQ(site::single_run_from_options(o, run, err), 2);
  EXPECT_EQ(err.rfind("cannot read " + o.config + ": ", 0), 0u) << err;
}

TEST_F(SingleRunTest, TheHostSettingsAreTheOptions) {
  site::HostOptions o;
  o.port = "tcp:127.0.0.1:4001";
  o.id = 42;
  o.history = "h.db";
  o.events = "ev.jsonl";
  o.max_age = 30;
  o.retry_interval = 0;
  o.cache_max_age = 0;
  o.history_keep_days = 9;
  site::SingleRun run;
  std::string err;
  ASSERT_EQ(site::single_run_from_options(o, run, err), 0) << err;
  EXPECT_EQ(run.cfg.history, "h.db");
  EXPECT_EQ(run.cfg.events, "ev.jsonl");
  EXPECT_EQ(run.cfg.max_age, 30);
  EXPECT_EQ(run.cfg.retry_interval, 0);
  EXPECT_EQ(run.cfg.cache_max_age, 0);
  EXPECT_EQ(run.cfg.history_keep_days, 9);
  EXPECT_EQ(run.cfg.lines[0].kind, site::LineKind::Tcp);
  EXPECT_EQ(run.cfg.lines[0].devices[0].data_id, 42u);
}

}  // namespace
