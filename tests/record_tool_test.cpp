// norv-record: its command line and what it prints from files and history.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/json_text.h"
#include "site/storage/cache_form.h"
#include "site/storage/history_db.h"
#include "site/console/record_tool.h"

using site::RecordToolOptions;

namespace {

using norvtest::strict_json;

// Builds an argv as a shell would: the program name first, then the arguments. The pointers are
// borrowed from args, so they hold only during this call. No null pointer follows the last one, so
// argc alone marks the end.
bool parse(const std::vector<std::string>& args, RecordToolOptions& o, std::string& err) {
  std::vector<const char*> argv{"norv-record"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return site::parse_record_options(static_cast<int>(argv.size()), argv.data(), o, err);
}

TEST(RecordToolOptions, GoodCommandLines) {
  RecordToolOptions o;
  std::string err;
  ASSERT_TRUE(parse({"img.bin"}, o, err)) << err;
  EXPECT_EQ(o.file, "img.bin");
  ASSERT_TRUE(parse({"--json", "--all", "-"}, o, err)) << err;
  EXPECT_EQ(o.file, "-");
  EXPECT_TRUE(o.json && o.all);
  // The same options object goes through all these calls. Here o.file still holds "-" from the
  // line before, and FILE together with --db is refused, so this passes only if values left by an
  // earlier call do not count. The same goes for row 12 when --last is parsed next.
  ASSERT_TRUE(parse({"--db", "h.db", "--row", "12"}, o, err)) << err;
  EXPECT_EQ(o.db, "h.db");
  EXPECT_EQ(o.row, 12);
  // A value may also be joined to its option with "=". This form must count as naming the
  // database, since --last without one is refused.
  ASSERT_TRUE(parse({"--db=h.db", "--last"}, o, err)) << err;
  EXPECT_TRUE(o.last);
  ASSERT_TRUE(parse({"--list", "--db", "h.db"}, o, err)) << err;
  EXPECT_TRUE(o.list);
  ASSERT_TRUE(parse({"--help"}, o, err)) << err;
  EXPECT_TRUE(o.help);
}

TEST(RecordToolOptions, BadCommandLines) {
  // Each pair holds the arguments and a piece of the message they must give. Only the piece is
  // searched for, so the wording around it may change.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "nothing to print"},
      {{"a.bin", "b.bin"}, "more than one image file"},
      {{"--db", "h.db"}, "exactly one of --row N, --last or --list"},
      {{"--db", "h.db", "--row", "1", "--last"}, "exactly one of"},
      {{"--db", "h.db", "--row", "0"}, "--row \"0\""},
      {{"--db", "h.db", "--row", "x"}, "--row \"x\""},
      {{"--row", "3"}, "need --db FILE"},
      {{"--last", "a.bin"}, "need --db FILE"},
      {{"--db", "h.db", "--last", "a.bin"}, "either an image FILE or --db"},
      {{"--db"}, "--db needs a value"},
      {{"--tables"}, "unknown option \"--tables\""},
      {{"--json=1", "a.bin"}, "--json takes no value"},
  };
  for (const auto& c : cases) {
    // Fresh options and a fresh message per case, so that no case passes on text left by the one
    // before.
    RecordToolOptions o;
    std::string err;
    EXPECT_FALSE(parse(c.first, o, err)) << c.second;
    EXPECT_NE(err.find(c.second), std::string::npos) << err;
  }
}

// Gives each test a folder of its own. Files written through file() are listed in made and deleted
// at the end; a test that creates a file by other means must add its path to made itself, because
// rmdir removes only an empty folder.
class RecordToolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/norv_record_tool_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const auto& f : made) std::remove(f.c_str());
    // SQLite may leave these side files next to a database. The names are tied to h.db, so a test
    // that uses another database name has to extend this list. Removing a file that is not there
    // merely fails, and the result is ignored.
    for (const char* s : {"/h.db-wal", "/h.db-shm"}) std::remove((dir + s).c_str());
    rmdir(dir.c_str());
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string p = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    made.push_back(p);
    return p;
  }
  static std::string image(unsigned char id) {
    std::string s(1712, '\0');
    s[0] = static_cast<char>(id);
    // DC voltage 53.5 at 1393: 00 00 56 42.
    s[1395] = 0x56;
    // Read as a little-endian float, bytes 1393 to 1396 are 0x42560000: exponent 132 - 127 = 5 and
    // significand 1.671875, which gives 1.671875 * 32 = 53.5. The two low bytes are zeros already.
    s[1396] = 0x42;
    return s;
  }
  std::string dir;
  std::vector<std::string> made;
};

TEST_F(RecordToolFiles, PrintsAnImageFile) {
  RecordToolOptions o;
  o.file = file("img.bin", image(7));
  std::string out, err;
  ASSERT_EQ(site::run_record_tool(o, out, err), 0) << err;
  // The blanks are part of the comparison, so a change of column width fails here too.
  EXPECT_NE(out.find("data_id                      7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  1393    4  dcDist.dc_v                  53.5\n"), std::string::npos);
  o.json = true;
  // out still holds the text form. The whole string goes to strict_json, so the second run must
  // replace it and not append.
  ASSERT_EQ(site::run_record_tool(o, out, err), 0) << err;
  const Json::Value v = strict_json(out);
  EXPECT_EQ(v["size"].asInt(), 1712);
  EXPECT_EQ(v["record"]["data_id"].asInt(), 7);
  EXPECT_DOUBLE_EQ(v["record"]["dcDist"]["dc_v"].asDouble(), 53.5);
  EXPECT_FALSE(v.isMember("row"));
}

TEST_F(RecordToolFiles, RefusesImagesOfTheWrongSize) {
  // The message tells the file's real size, however long it is.
  for (std::size_t n : {0u, 1711u, 1713u, 5000u, 300000u}) {
    RecordToolOptions o;
    // The size is part of the name, so each pass has its own file.
    o.file = file("bad" + std::to_string(n), std::string(n, 'x'));
    std::string out, err;
    EXPECT_EQ(site::run_record_tool(o, out, err), 1) << n;
    EXPECT_NE(err.find(o.file + ": " + std::to_string(n) + " bytes, but a record image is 1712 bytes"),
              std::string::npos)
        << err;
    // The SQLite hint belongs only to files that are databases; a run of x characters must not
    // bring it up.
    EXPECT_EQ(err.find("SQLite"), std::string::npos) << err;
    EXPECT_TRUE(out.empty());
  }
  RecordToolOptions o;
  o.file = dir + "/missing.bin";
  std::string out, err;
  EXPECT_EQ(site::run_record_tool(o, out, err), 1);
  EXPECT_NE(err.find("cannot read " + o.file), std::string::npos) << err;
}

TEST_F(RecordToolFiles, ReadsCacheFilesWithTheirHeaderAndRefusesDamagedOnes) {
  const std::string img = image(7);
  const std::string cache = site::encode_cache(
      reinterpret_cast<const unsigned char*>(img.data()), img.size(), 7, "norv_538", 1700000000);
  RecordToolOptions o;
  o.file = file("cache.bin", cache);
  std::string out, err;
  ASSERT_EQ(site::run_record_tool(o, out, err), 0) << err;
  // rfind with position 0 can match only at the very start, so 0 means that out begins with this
  // text. The time goes through local_time_text because it depends on the time zone.
  EXPECT_EQ(out.rfind("cache written " + site::local_time_text(1700000000) +
                          ", data id 7, device type norv_538\n\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("  1393    4  dcDist.dc_v                  53.5\n"), std::string::npos);
  o.json = true;
  ASSERT_EQ(site::run_record_tool(o, out, err), 0) << err;
  const Json::Value v = strict_json(out);
  // This is the size of the image inside, not that of the cache file, which carries a header as
  // well.
  EXPECT_EQ(v["size"].asInt(), 1712);
  EXPECT_EQ(v["cache"]["data_id"].asInt(), 7);
  EXPECT_EQ(v["cache"]["device_type"].asString(), "norv_538");
  EXPECT_EQ(v["cache"]["written"].asInt64(), 1700000000);
  EXPECT_EQ(v["record"]["data_id"].asInt(), 7);

  struct Case {
    std::string name;
    std::string bytes;
    std::string says;
  };
  std::string flipped = cache;
  // One changed bit leaves the length as it was, so the length check cannot catch it.
  flipped[1000] ^= 0x01;
  std::string newer = cache;
  // Byte 8 carries the form number. The rest stays as encoded, and the message must still speak of
  // the form and not of the checksum.
  newer[8] = 2;
  const std::vector<Case> cases = {
      {"flipped.bin", flipped, "checksum does not match"},
      {"short.bin", cache.substr(0, 900), "cut short"},
      {"long.bin", cache + "x", "too long"},
      {"newer.bin", newer, "cache form 2 is not known"},
  };
  for (const auto& c : cases) {
    o.file = file(c.name, c.bytes);
    EXPECT_EQ(site::run_record_tool(o, out, err), 1) << c.name;
    EXPECT_NE(err.find(o.file + ": " + c.says), std::string::npos) << c.name << ": " << err;
  }
}

TEST_F(RecordToolFiles, AHistoryGivenAsAnImageIsNamedWithTheOptionThatReadsIt) {
  const std::string db_path = dir + "/h.db";
  // HistoryDb creates this file, not file(), so it is listed for TearDown by hand.
  made.push_back(db_path);
  {
    // The inner block ends the writer's life before stat takes the size that the message has to
    // repeat.
    site::HistoryDb db;
    std::string err;
    ASSERT_TRUE(db.open_for_writing(db_path, err)) << err;
    const std::string a = image(1);
    ASSERT_EQ(db.add(1700000000, 1, reinterpret_cast<const unsigned char*>(a.data()), a.size()), 1);
  }
  struct stat st {};
  ASSERT_EQ(stat(db_path.c_str(), &st), 0);
  RecordToolOptions o;
  o.file = db_path;
  std::string out, err;
  EXPECT_EQ(site::run_record_tool(o, out, err), 1);
  EXPECT_NE(err.find(db_path + ": " + std::to_string(st.st_size) + " bytes, but a record image is 1712 bytes; " +
                     db_path + " is an SQLite database: read its history with --db " + db_path + " --last"),
            std::string::npos)
      << err;
  EXPECT_TRUE(out.empty());
}

TEST_F(RecordToolFiles, ReadsRowsOfTheHistory) {
  const std::string db_path = dir + "/h.db";
  made.push_back(db_path);
  {
    site::HistoryDb db;
    std::string err;
    ASSERT_TRUE(db.open_for_writing(db_path, err)) << err;
    const std::string a = image(1), b = image(2);
    ASSERT_EQ(db.add(1700000000, 1, reinterpret_cast<const unsigned char*>(a.data()), a.size()), 1);
    // The data id handed to add is 1 while the image itself carries 2. The two are kept apart: the
    // JSON record below shows 2, the list shows 1.
    ASSERT_EQ(db.add(1700000003, 1, reinterpret_cast<const unsigned char*>(b.data()), b.size()), 2);
    // Three bytes are no record image, yet add stores them; the size is judged when the row is
    // printed.
    ASSERT_EQ(db.add(1700000006, 1, reinterpret_cast<const unsigned char*>("abc"), 3), 3);
  }
  RecordToolOptions o;
  o.db = db_path;
  o.row = 2;
  o.json = true;
  std::string out, err;
  ASSERT_EQ(site::run_record_tool(o, out, err), 0) << err;
  Json::Value v = strict_json(out);
  EXPECT_EQ(v["row"].asInt(), 2);
  EXPECT_EQ(v["unix_time"].asInt64(), 1700000003);
  EXPECT_EQ(v["time"].asString(), site::local_time_text(1700000003));
  EXPECT_EQ(v["record"]["data_id"].asInt(), 2);

  o.json = false;
  ASSERT_EQ(site::run_record_tool(o, out, err), 0) << err;
  EXPECT_EQ(out.rfind("history row 2, saved ", 0), 0u) << out;

  // The newest row holds a broken image: named, not printed.
  o.row = 0;
  o.last = true;
  EXPECT_EQ(site::run_record_tool(o, out, err), 1);
  EXPECT_NE(err.find("history row 3: 3 bytes"), std::string::npos) << err;

  o.last = false;
  o.row = 9;
  EXPECT_EQ(site::run_record_tool(o, out, err), 1);
  EXPECT_NE(err.find("has no row 9"), std::string::npos) << err;

  o.row = 0;
  o.list = true;
  o.json = true;
  ASSERT_EQ(site::run_record_tool(o, out, err), 0) << err;
  v = strict_json(out);
  // The broken third row is listed like the others and does not make the run fail, because a list
  // needs only its size.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2]["size"].asInt(), 3);
  o.json = false;
  ASSERT_EQ(site::run_record_tool(o, out, err), 0) << err;
  EXPECT_NE(out.find("     2  " + site::local_time_text(1700000003) + "        1   1712\n"),
            std::string::npos)
      << out;
}

TEST_F(RecordToolFiles, HelpNamesEveryOption) {
  RecordToolOptions o;
  o.help = true;
  std::string out, err;
  ASSERT_EQ(site::run_record_tool(o, out, err), 0);
  // The last entry, null, is not an option but a word the help must contain as well.
  for (const char* opt : {"--db", "--row", "--last", "--list", "--json", "--all", "--help", "null"})
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
}

}  // namespace
