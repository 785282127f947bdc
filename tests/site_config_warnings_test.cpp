// The warnings of a site file's device configurations: check_config's, each
// naming the device and where its key is (the site file and the key's path
// in it, or the device's configuration file and the key in it); a clean
// configuration gives none, and neither do the shipped site files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "site/config/config_check.h"
#include "site/config/site_file.h"

namespace {

namespace fs = std::filesystem;

// Wraps the given device objects in a site with a single line, so a caller writes only the part
// under test and finds its devices under lines[0]. A failed parse is recorded but still returns s,
// because a function with a return value cannot use ASSERT; callers have to check the device count
// before they index.
site::SiteConfig parse(const std::string& devices) {
  site::SiteConfig s;
  std::string err;
  const std::string text =
      R"({"site":"w","lines":[{"name":"bus","port":"sim:","devices":[)" + devices + "]}]}";
  EXPECT_TRUE(site::parse_site_json(text, "site.json", std::string(), s, err)) << err;
  return s;
}

TEST(DeviceConfigWarnings, AConfigurationInTheSiteFileIsToldByItsPathThere) {
  const site::SiteConfig s = parse(
      R"({"name":"rack1","address":1,"data_id":1,"config":{"appSetting":{"adress":"1","has_ac":true}}},
         {"name":"rack2","address":2,"data_id":2,"config":{"appSetting":{"has_ac":"1"}}})");
  ASSERT_EQ(s.lines.at(0).devices.size(), 2u);
  // The whole vector is compared, so order counts as well as wording: adress comes before has_ac.
  const std::vector<std::string> want = {
      "device rack1: site.json: lines[0].devices[0].config.appSetting.adress: nothing reads this "
      "key (did you mean \"address\"?)",
      "device rack1: site.json: lines[0].devices[0].config.appSetting.has_ac: a JSON boolean is "
      "read as the text \"true\", which is 0 (off); write \"1\" (on) or \"0\" (off)"};
  EXPECT_EQ(site::device_config_warnings(s.lines[0].devices[0], "site.json", "lines[0].devices[0]"),
            want);
  // The same has_ac key given as the text "1" draws no warning; only the JSON boolean does.
  EXPECT_TRUE(
      site::device_config_warnings(s.lines[0].devices[1], "site.json", "lines[0].devices[1]").empty());
}

TEST(DeviceConfigWarnings, AConfigurationFileIsToldByItsNameAndTheKeyInIt) {
  // The device is filled in by hand and the test creates no such file: config_file serves as the
  // place named in the messages.
  site::DeviceConfig d;
  d.name = "rack3";
  d.config_file = "/etc/norv/rack3.json";
  Json::Value app(Json::objectValue);
  app["has_dc"] = true;
  // A known key with a text value, so it must add nothing to the two expected warnings.
  app["timeout_ms"] = "1000";
  d.config["appSetting"] = app;
  d.config["thresholdSettings"] = Json::Value(Json::objectValue);
  // The site file and path passed here must give way to config_file, which the prefix checks below
  // prove.
  std::vector<std::string> got = site::device_config_warnings(d, "site.json", "lines[1].devices[0]");
  // Sorting makes the indexes independent of the order of reporting: after the common head,
  // "appSetting" sorts before "thresholdSettings".
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2u);
  const std::string head = "device rack3: /etc/norv/rack3.json: ";
  EXPECT_EQ(got[0].rfind(head + "appSetting.has_dc: a JSON boolean", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind(head + "thresholdSettings: nothing reads this key", 0), 0u) << got[1];
}

TEST(DeviceConfigWarnings, TheShippedSiteFilesGiveNone) {
  const std::string dir = std::string(NORV_SOURCE_DIR) + "/examples/sites";
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    ++files;
    site::SiteConfig s;
    std::string err;
    ASSERT_TRUE(site::load_site_file(e.path().string(), s, err)) << err;
    for (std::size_t i = 0; i < s.lines.size(); ++i)
      for (std::size_t j = 0; j < s.lines[i].devices.size(); ++j) {
        const std::string place = "lines[" + std::to_string(i) + "].devices[" + std::to_string(j) + "]";
        // Comparing with an empty vector instead of calling empty() makes a failure print the
        // unexpected warnings.
        EXPECT_EQ(site::device_config_warnings(s.lines[i].devices[j], e.path().string(), place),
                  std::vector<std::string>())
            << e.path() << " " << place;
      }
  }
  // Without this, a directory holding no .json files would let the test pass with nothing checked.
  EXPECT_GE(files, 2);
}

}  // namespace
