// The site file's "http" section: its defaults, the controls' token file
// (read only when no one but its owner may read it, never shown in a
// message), and every error with the key path it names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "site/config/site_file.h"

namespace {

// At 23 visible ASCII characters it meets the 16 to 1024 length rule, so a file holding just this
// text can be refused only for its mode. The error test also searches each message for it.
const char kToken[] = "s3cret-token-0123456789";

std::string site_with(const std::string& http) {
  return "{\"site\":\"s\",\"lines\":[{\"name\":\"l1\",\"port\":\"sim:\",\"devices\":"
         "[{\"name\":\"d1\",\"address\":1}]}]" +
         (http.empty() ? std::string() : ",\n\"http\":" + http) + "}";
}

// Each test gets its own temporary directory, which is also the base for relative token file
// names, so files written by one test cannot affect another.
class SiteFileHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/norv_http_site_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string token_file(const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the text is written and
    // the file closed before anything reads it. An existing file of that name is truncated, which
    // lets a test replace a token.
    std::ofstream(p) << text;
    // The mode is set explicitly because the one given at creation depends on the process's umask.
    chmod(p.c_str(), mode);
    return p;
  }
  bool parse(const std::string& http, site::SiteConfig& out, std::string& err) {
    // With dir_ as the base directory, a token_file of "tok" resolves to dir_ + "/tok".
    return site::parse_site_json(site_with(http), "t.json", dir_, out, err);
  }
  std::string dir_;
};

TEST_F(SiteFileHttp, AbsentSectionMeansNoServerAndPresentOneTakesDefaults) {
  site::SiteConfig s;
  std::string err;
  ASSERT_TRUE(parse("", s, err)) << err;
  EXPECT_FALSE(s.http.enabled);
  ASSERT_TRUE(parse("{}", s, err)) << err;
  EXPECT_TRUE(s.http.enabled);
  EXPECT_EQ(s.http.listen, "127.0.0.1");
  EXPECT_EQ(s.http.port, 8538);
  EXPECT_EQ(s.http.max_history_rows, 5000);
  EXPECT_EQ(s.http.max_streams, 8);
  EXPECT_FALSE(s.http.controls);
  EXPECT_TRUE(s.http.token.empty());
}

TEST_F(SiteFileHttp, ReadsEveryKey) {
  token_file("tok", std::string(kToken) + "\n", 0600);
  site::SiteConfig s;
  std::string err;
  ASSERT_TRUE(parse(R"({"listen":"::1","port":0,"max_history_rows":20,"max_streams":2,
      "controls":{"enabled":true,"token_file":"tok","timeout":3}})",
                    s, err))
      << err;
  EXPECT_EQ(s.http.listen, "::1");
  EXPECT_EQ(s.http.port, 0);
  EXPECT_EQ(s.http.max_history_rows, 20);
  EXPECT_EQ(s.http.max_streams, 2);
  EXPECT_TRUE(s.http.controls);
  EXPECT_EQ(s.http.token_file, dir_ + "/tok");
  EXPECT_EQ(s.http.token, kToken);  // without its line end
  EXPECT_EQ(s.http.control_timeout, 3);
}

TEST_F(SiteFileHttp, ControlsOffDoNotReadTheTokenFile) {
  site::SiteConfig s;
  std::string err;
  // No file called "missing" is ever created, so a successful parse shows that it was not needed.
  ASSERT_TRUE(parse(R"({"controls":{"enabled":false,"token_file":"missing"}})", s, err)) << err;
  EXPECT_FALSE(s.http.controls);
  EXPECT_TRUE(s.http.token.empty());
}

TEST_F(SiteFileHttp, ErrorsNameTheirKeyPath) {
  // These two hold a valid token and differ from an accepted file only in their mode; the three
  // after them have mode 0600 and fail on content alone.
  token_file("open", kToken, 0644);
  token_file("group", kToken, 0640);
  token_file("short", "abc", 0600);
  // Its 19 characters pass the length check, so the spaces are the only reason to refuse it.
  token_file("blank", "abc def ghi jkl mno", 0600);
  token_file("two", std::string(kToken) + "\nsecond\n", 0600);
  struct Case {
    const char* http;
    const char* expected;
  } cases[] = {
      {"[]", "t.json:2: http: must be an object"},
      {R"({"prot":80})", "t.json:2: http.prot: unknown key (did you mean \"port\"?)"},
      {R"({"listen":"localhost"})", "http.listen: \"localhost\": not an IP address"},
      {R"({"listen":""})", "http.listen: must not be empty"},
      {R"({"port":65536})", "http.port: must be an integer 0..65535, got 65536"},
      {R"({"port":"80"})", "http.port: must be an integer 0..65535, got a text"},
      {R"({"max_history_rows":0})", "http.max_history_rows: must be an integer 1..1000000"},
      {R"({"max_streams":1000})", "http.max_streams: must be an integer 1..256"},
      {R"({"controls":true})", "http.controls: must be an object"},
      {R"({"controls":{"enabled":1}})", "http.controls.enabled: must be true or false"},
      {R"({"controls":{"token":"x"}})", "http.controls.token: unknown key"},
      {R"({"controls":{"enabled":true}})",
       "http.controls.token_file: is required when controls are enabled"},
      {R"({"controls":{"enabled":true,"token_file":"none"}})",
       "http.controls.token_file: cannot open"},
      {R"({"controls":{"enabled":true,"token_file":"open"}})",
       "may be read or written by group or others (chmod 600"},
      {R"({"controls":{"enabled":true,"token_file":"group"}})",
       "may be read or written by group or others"},
      {R"({"controls":{"enabled":true,"token_file":"short"}})", "the token must have 16 to 1024"},
      {R"({"controls":{"enabled":true,"token_file":"blank"}})", "only visible ASCII characters"},
      {R"({"controls":{"enabled":true,"token_file":"two"}})", "the token must be the file's only line"},
      {R"({"controls":{"enabled":true,"token_file":"."}})", "is not a regular file"},
      {R"({"controls":{"timeout":0}})", "http.controls.timeout: must be an integer 1..3600"},
  };
  // Expected texts are matched as substrings, so most cases leave out the file and line prefix.
  // The token file "." names the test directory itself, hence "not a regular file".
  for (const Case& c : cases) {
    site::SiteConfig s;
    std::string err;
    EXPECT_FALSE(parse(c.http, s, err)) << c.http;
    EXPECT_NE(err.find(c.expected), std::string::npos) << c.http << "\n  got: " << err;
    // This matters most for "open", "group" and "two", whose files really contain the token.
    EXPECT_EQ(err.find(kToken), std::string::npos) << "the token shows in: " << err;
  }
}

TEST_F(SiteFileHttp, ComparedWholeIncludingTheToken) {
  token_file("a", kToken, 0600);
  site::SiteConfig one, same, other;
  std::string err;
  ASSERT_TRUE(parse(R"({"controls":{"enabled":true,"token_file":"a"}})", one, err)) << err;
  ASSERT_TRUE(parse(R"({"controls":{"enabled":true,"token_file":"a"}})", same, err)) << err;
  EXPECT_TRUE(one.http == same.http);
  // Same file name, new content: a reload must take the new token.
  token_file("a", std::string(kToken) + "y", 0600);
  ASSERT_TRUE(parse(R"({"controls":{"enabled":true,"token_file":"a"}})", other, err)) << err;
  // Only the token's content differs here, by one added character, so a comparison of file names
  // alone would miss the change.
  EXPECT_TRUE(one.http != other.http);
}

}  // namespace
