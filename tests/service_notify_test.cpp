// Parts of smd-host that matter when it runs as an installed service: the
// text of its standard-error lines and where it finds its plug-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log_text.h"
#include "site/plugin_loader.h"

namespace {

TEST(ServiceNotify, LogLinesCarryNoControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"port /dev/ttyUSB0 open again", "port /dev/ttyUSB0 open again"},
      {"", ""},
      {"red \x1b[31mtext\x1b[0m", "red \\x1B[31mtext\\x1B[0m"},
      {"two\nlines\r", "two\\x0Alines\\x0D"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"tab\there, bell\a, delete\x7f", "tab\\x09here, bell\\x07, delete\\x7F"},
      {"\x1f", "\\x1F"},
      // UTF-8 and the rest of the printable range stay as they are: two,
      // three (the unit's Chinese texts) and four bytes long.
      {"48 \xc2\xb0""C, \xe2\x80\x94 ~", "48 \xc2\xb0""C, \xe2\x80\x94 ~"},
      {"\xe6\x95\xb4\xe6\xb5\x81\xe5\x99\xa8 \xf0\x9f\x94\x8b", "\xe6\x95\xb4\xe6\xb5\x81\xe5\x99\xa8 \xf0\x9f\x94\x8b"},
      {"\xef\xbf\xbd \xf4\x8f\xbf\xbf", "\xef\xbf\xbd \xf4\x8f\xbf\xbf"},
      // Any other byte from 0x80 up, one by one: a lone continuation byte,
      // a sequence cut short (also at the end), overlong forms, UTF-16
      // surrogates, past U+10FFFF, bytes that never occur.
      {"a\x80" "b", "a\\x80b"},
      {"\xe6\x95 x", "\\xE6\\x95 x"},
      {"end \xe6\x95", "end \\xE6\\x95"},
      {"\xc0\xaf \xc1\xbf", "\\xC0\\xAF \\xC1\\xBF"},
      {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
      {"\xf0\x8f\xbf\xbf", "\\xF0\\x8F\\xBF\\xBF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"\xf4\x90\x80\x80 \xf5\x80", "\\xF4\\x90\\x80\\x80 \\xF5\\x80"},
      {"\xfe\xff", "\\xFE\\xFF"},
      // A GBK text (not UTF-8) as a unit might send it.
      {"\xd5\xfb\xc1\xf7", "\\xD5\\xFB\\xC1\\xF7"},
  };
  for (const auto& c : cases) EXPECT_EQ(norv::log_line_text(c.in), c.out) << c.in;
}

// An installed tree (bin/ and lib/norv_538/) and a build tree (bin/ and
// lib/) under a scratch folder.
class PluginPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norv_plugin_place_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"/bin", "/lib", "/lib/norv_538"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
  }
  void TearDown() override {
    std::remove((root_ + "/lib/norv_538/norv_538.so").c_str());
    std::remove((root_ + "/lib/norv_538.so").c_str());
    rmdir((root_ + "/lib/norv_538").c_str());
    rmdir((root_ + "/lib").c_str());
    rmdir((root_ + "/bin").c_str());
    rmdir(root_.c_str());
  }
  void touch(const std::string& rel) {
    FILE* f = std::fopen((root_ + rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    std::fclose(f);
  }
  std::string root_;
};

TEST_F(PluginPlace, InstalledFolderFirstThenBuildTree) {
  const std::string bin = root_ + "/bin";
  // Nothing there: the build tree's place (the one an error names).
  EXPECT_EQ(site::plugin_path_beside(bin), bin + "/../lib/norv_538.so");
  touch("/lib/norv_538.so");
  EXPECT_EQ(site::plugin_path_beside(bin), bin + "/../lib/norv_538.so");
  touch("/lib/norv_538/norv_538.so");
  EXPECT_EQ(site::plugin_path_beside(bin), bin + "/../lib/norv_538/norv_538.so");
  std::remove((root_ + "/lib/norv_538.so").c_str());
  EXPECT_EQ(site::plugin_path_beside(bin), bin + "/../lib/norv_538/norv_538.so");
}

}  // namespace
