// Reading the device configuration file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/json_read.h"
#include "site/config/config_file.h"

namespace {

struct Case {
  const char* text;
  bool ok;
  const char* message;  // part of the reason when refused
  std::size_t size = 0;  // the text's length when it holds a NUL
};

TEST(ConfigFile, AcceptsObjectsAndRefusesEverythingElse) {
  // Nesting beyond the JSON reader's limit, which throws rather than reports.
  const std::string deep = "{\"appSetting\":" + std::string(100000, '[');
  static const char nul_after[] = "{}\n/* end */\0{\"appSetting\":3}";
  const std::vector<Case> cases = {
      {"{}", true, ""},
      {"{\"appSetting\":{\"has_ac\":\"1\",\"b_mode\":\"3\"},\"thresholdSetting\":{}}", true, ""},
      {"// the bench unit\n{\"appSetting\":{}}", true, ""},
      {"{\"appSetting\":null}", true, ""},
      {"", false, "invalid JSON"},
      {"{\"appSetting\":{", false, "invalid JSON"},
      {"{} {}", false, "invalid JSON"},
      {"{\"a\":1,\"a\":2}", false, "invalid JSON"},
      // As a site file's "config_file" reads it: no trailing commas, nothing
      // after the value, not even behind a NUL.
      {"{\"appSetting\":{\"has_ac\":\"1\",}}", false, "t.json:1:29: invalid JSON"},
      {"{\"appSetting\":{},}", false, "invalid JSON"},
      {"{\"thresholdSetting\":[1,]}", false, "invalid JSON"},
      {nul_after, false, "t.json:2:10: invalid JSON: a NUL byte after the value", sizeof nul_after - 1},
      {"[1,2]", false, "must be a JSON object"},
      {"\"text\"", false, "invalid JSON: A valid JSON document must be either an array or an object"},
      {"{\"appSetting\":\"has_ac=1\"}", false, "\"appSetting\" must be an object"},
      {"{\"thresholdSetting\":[]}", false, "\"thresholdSetting\" must be an object"},
      {deep.c_str(), false, "invalid JSON"},
  };
  for (const auto& c : cases) {
    Json::Value v;
    std::string err;
    EXPECT_EQ(site::parse_config_text(std::string(c.text, c.size ? c.size : std::strlen(c.text)), "t.json", v, err), c.ok)
        << std::string(c.text).substr(0, 80);
    if (!c.ok) {
      EXPECT_NE(err.find(c.message), std::string::npos) << c.text << " -> " << err;
      EXPECT_EQ(err.rfind("t.json:", 0), 0u) << err;
      EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
  }
}

// Nesting far beyond any configuration is one line, not an exception.
TEST(ConfigFile, RefusesDeepNestingWithOneLine) {
  std::string deep_object = "{\"thresholdSetting\":";
  for (int i = 0; i < 200; ++i) deep_object += "{\"a\":";
  for (const std::string& text : {std::string(100000, '['), deep_object}) {
    Json::Value v;
    std::string err;
    EXPECT_FALSE(site::parse_config_text(text, "t.json", v, err));
    EXPECT_EQ(err, "t.json:1: invalid JSON: nested deeper than 64 levels");
  }
}

TEST(ConfigFile, ReadsAFileAndNamesAMissingOne) {
  char dir[] = "/tmp/norv_config_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/c.json";
  {
    std::ofstream(path) << "{\"appSetting\":{\"has_dc\":\"0\"}}";
  }
  Json::Value v;
  std::string err;
  ASSERT_TRUE(site::read_config_file(path, v, err)) << err;
  EXPECT_EQ(v["appSetting"]["has_dc"].asString(), "0");

  EXPECT_FALSE(site::read_config_file(std::string(dir) + "/missing.json", v, err));
  EXPECT_EQ(err, "cannot read " + std::string(dir) + "/missing.json: No such file or directory");
  // A folder is not a configuration either.
  EXPECT_FALSE(site::read_config_file(dir, v, err));
  EXPECT_EQ(err, "cannot read " + std::string(dir) + ": it is a folder, not a file");
  // Past the cap a site file's "config_file" has: refused without reading
  // it whole, in the same words.
  {
    std::ofstream big(path, std::ios::binary | std::ios::trunc);
    big << "{\"appSetting\":{}}";
    big << std::string(norv::kMaxFileBytes, ' ');
  }
  EXPECT_FALSE(site::read_config_file(path, v, err));
  EXPECT_EQ(err, "cannot read " + path + ": larger than 16 MiB");
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
