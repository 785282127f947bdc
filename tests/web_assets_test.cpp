// The dashboard's files compiled into the program: each served at its path
// with its content type and exactly the bytes of its source file, every file
// the page refers to present, nothing looked up beyond the exact paths.
#include "north/web/web_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps the bytes as they are on disk, so sizes can be compared. A file that cannot be
// opened gives an empty string and no error; the caller has to check for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tests read the source tree while they run, so the directory given at build time must still
// be there.
const std::string kWeb = std::string(NORV_SOURCE_DIR) + "/north/web/";

// Compares each asset with its file on disk, then the number of assets with the number of rows, so
// an asset added without a row here fails the test.
TEST(WebAssets, EachPathServesItsSourceFileWithItsType) {
  struct Case {
    const char* path;
    std::string file;
    const char* type;
  };
  const Case cases[] = {
      {"/", kWeb + "index.html", "text/html; charset=utf-8"},
      {"/assets/dashboard.css", kWeb + "dashboard.css", "text/css; charset=utf-8"},
      {"/assets/icon.svg", kWeb + "icon.svg", "image/svg+xml"},
      {"/assets/dashboard.js", kWeb + "dashboard.js", "text/javascript; charset=utf-8"},
      {"/assets/plots.js", kWeb + "plots.js", "text/javascript; charset=utf-8"},
      {"/assets/unit_words.js", kWeb + "unit_words.js", "text/javascript; charset=utf-8"},
      {"/assets/chart.min.js", NORV_CHARTJS_FILE, "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const north::WebAsset* a = north::web_asset(c.path);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->content_type, c.type);
    const std::string want = read_file(c.file);
    // Without this an unreadable source would look the same as an empty asset.
    ASSERT_FALSE(want.empty()) << c.file;
    EXPECT_EQ(a->size, want.size());
    // Compared inside EXPECT_TRUE so that a difference does not print two whole files.
    EXPECT_TRUE(a->text() == want) << "embedded bytes differ from " << c.file;
  }
  EXPECT_EQ(north::web_assets().size(), sizeof cases / sizeof cases[0]);
  EXPECT_STREQ(north::web_assets().front().path, "/");
}

// The pointers are compared, so both paths must lead to the same entry. The second path is an
// alias and has no entry of its own in web_assets().
TEST(WebAssets, IndexHtmlIsThePage) {
  EXPECT_EQ(north::web_asset("/index.html"), north::web_asset("/"));
}

// Near misses must give null: query strings, extra slashes, dot segments, other letter case and
// percent escapes are not normalised before the lookup.
TEST(WebAssets, OnlyExactPathsAreServed) {
  for (const char* p : {"", "index.html", "/assets", "/assets/", "/assets/dashboard.js?v=1",
                        "/assets/dashboard.js/", "/assets//dashboard.js", "//",
                        "/../north/web/index.html", "/assets/../index.html", "/ASSETS/dashboard.js",
                        "/assets/dashboard.JS", "/north/web/dashboard.js", "/assets/dashboard.js%00"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(north::web_asset(p), nullptr);
  }
}

// Every script and style sheet the page loads is embedded, and none comes
// from another host: the page works with no network.
TEST(WebAssets, ThePageLoadsOnlyEmbeddedFiles) {
  const std::string page = north::web_asset("/")->text();
  // Group 2 is the address between the quotes. The backslash before the last quote keeps the raw
  // string from ending there, as a bare )" would close it.
  const std::regex ref(R"((src|href)="([^"]*)\")");
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator();
       ++it) {
    const std::string url = (*it)[2];
    SCOPED_TRACE(url);
    seen.insert(url);
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(url[0], '/') << "not a path on this server";
    // "//host/x" also starts with a slash and passes the check above, yet a browser reads it as
    // another host.
    EXPECT_NE(url.rfind("//", 0), 0u) << "a URL of another host";
    EXPECT_NE(north::web_asset(url), nullptr) << "the page refers to a file that is not embedded";
  }
  // The other direction: an asset the page does not name directly is dead weight. "/" is the page
  // itself and is left out.
  for (const north::WebAsset& a : north::web_assets()) {
    if (std::string(a.path) == "/") continue;
    EXPECT_EQ(seen.count(a.path), 1u) << a.path << " is never loaded";
  }
  for (const char* own : {"/", "/assets/dashboard.js", "/assets/plots.js", "/assets/unit_words.js",
                          "/assets/dashboard.css"}) {
    const std::string t = north::web_asset(own)->text();
    EXPECT_EQ(t.find("http://"), std::string::npos) << own;
    EXPECT_EQ(t.find("https://"), std::string::npos) << own;
  }
}

}  // namespace
