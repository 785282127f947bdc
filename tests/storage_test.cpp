// History database and record cache file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "site/storage/cache_file.h"
#include "site/storage/cache_form.h"
#include "site/storage/history_db.h"
#include "site/storage/history_writer.h"

namespace {

// GoogleTest builds a new fixture object for each test, so each one gets its own folder, and
// TearDown runs even after a failed assertion in the test body.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name must sit in a writable array, because mkdtemp overwrites the six X characters in
    // place with the name it made.
    char tmpl[] = "/tmp/norv_storage_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Only one level is emptied: std::remove deletes files and empty folders, so a test that fills
    // a subfolder must empty it itself or the final rmdir fails. If SetUp failed, dir is empty and
    // opendir returns null.
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") std::remove((dir + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // Names come in readdir order, unsorted. Comparing with a literal list therefore suits a folder
  // with one entry; longer listings are compared with an earlier listing of the same folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(d);
    }
    return out;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file, so a comparison
  // is telling only when the expected content is not empty.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
};

// The default of 1712 bytes is the record size these tests pass as the cache limit. With n of 0 or
// 1 there is no second byte to clear, so image(0x5a, 0) is simply an empty string.
std::string image(unsigned char fill, std::size_t n = 1712) {
  std::string s(n, static_cast<char>(fill));
  if (n > 1) s[1] = '\0';  // a zero byte inside: a blob, not a text
  return s;
}

// The pointer borrows the string's buffer and is valid only while that string lives unchanged. A
// temporary argument lasts until the end of the full expression, which is enough for a direct
// call.
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

using HistoryTest = TempDir;

TEST_F(HistoryTest, RowsComeBackAsSavedAndReopeningAppends) {
  const std::string db_path = path("h.db");
  const std::string r1 = image(0x11), r2 = image(0x22);
  {
    // The inner scopes destroy each HistoryDb before the next one opens the file, so the later ids
    // and rows must come from the file and not from a live object.
    site::HistoryDb db;
    std::string err;
    ASSERT_TRUE(db.open_for_writing(db_path, err)) << err;
    // Row ids start at 1 and run on across reopening: 1 and 2 here, then 3 from the second object.
    EXPECT_EQ(db.add(1700000000, 1, bytes(r1), r1.size()), 1);
    EXPECT_EQ(db.add(1700000002, 1, bytes(r2), r2.size()), 2);
  }
  {
    site::HistoryDb db;
    std::string err;
    ASSERT_TRUE(db.open_for_writing(db_path, err)) << err;
    EXPECT_EQ(db.add(1700000004, 7, nullptr, 0), 3);  // an empty record is still a row
  }
  site::HistoryDb db;
  std::string err;
  ASSERT_TRUE(db.open_for_reading(db_path, err)) << err;
  site::HistoryRow row;
  ASSERT_TRUE(db.row(2, row, err)) << err;
  EXPECT_EQ(row.id, 2);
  EXPECT_EQ(row.record, r2);
  EXPECT_EQ(row.unix_time, 1700000002);
  EXPECT_EQ(row.data_id, 1);
  EXPECT_EQ(row.time, site::local_time_text(1700000002));
  ASSERT_TRUE(db.last(row, err)) << err;
  EXPECT_EQ(row.id, 3);
  EXPECT_EQ(row.data_id, 7);
  EXPECT_EQ(row.record, "");
  // False has two meanings here: with an empty err the row does not exist, with a text in err the
  // lookup failed. Callers have to check both.
  EXPECT_FALSE(db.row(4, row, err));
  EXPECT_TRUE(err.empty()) << "a missing row is no failure: " << err;
  std::vector<site::HistoryDb::Summary> rows;
  ASSERT_TRUE(db.list(rows, err)) << err;
  ASSERT_EQ(rows.size(), 3u);
  // The list runs from the lowest id up, so index 0 is the 1712-byte row 1 and index 2 is the
  // empty row 3.
  EXPECT_EQ(rows[0].record_size, 1712);
  EXPECT_EQ(rows[2].record_size, 0);
  // Reading never writes.
  EXPECT_EQ(db.add(1, 1, bytes(r1), r1.size()), -1);
}

TEST_F(HistoryTest, AnEmptyDatabaseHasNoLastRow) {
  site::HistoryDb w;
  std::string err;
  ASSERT_TRUE(w.open_for_writing(path("h.db"), err)) << err;
  // Closing the writer first leaves a file that has its table but no rows, which is what the
  // reader has to cope with.
  w.close();
  site::HistoryDb db;
  ASSERT_TRUE(db.open_for_reading(path("h.db"), err)) << err;
  site::HistoryRow row;
  // As with a missing id, "no last row" is told by false together with an empty err.
  EXPECT_FALSE(db.last(row, err));
  EXPECT_TRUE(err.empty()) << err;
}

TEST_F(HistoryTest, ForeignFilesAreRefusedAndLeftAlone) {
  // A text file.
  const std::string text = path("notes.txt");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before slurp reads it.
  std::ofstream(text) << "not a database, but somebody's notes\n";
  const std::string before = slurp(text);
  // The same object is used for all five attempts below, so a refused open must leave it able to
  // try another path.
  site::HistoryDb db;
  std::string err;
  EXPECT_FALSE(db.open_for_writing(text, err));
  EXPECT_NE(err.find("not an SQLite database"), std::string::npos) << err;
  EXPECT_EQ(slurp(text), before);

  // Another program's database with a table of the same name.
  const std::string other = path("other.db");
  // SQLite itself builds the foreign files, so they are valid databases and must be refused for
  // their content, not for their format.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE history(x TEXT); INSERT INTO history VALUES('keep')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_FALSE(db.open_for_writing(other, err));
  // The table name alone is not enough: this history table has a single column x, and the open has
  // to notice that it is not the expected layout.
  EXPECT_NE(err.find("not a record history"), std::string::npos) << err;

  // A database without the table, for reading; a missing file.
  const std::string empty = path("empty.db");
  ASSERT_EQ(sqlite3_open(empty.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  // Opening for reading does not create the missing table; it reports that the file has none.
  EXPECT_FALSE(db.open_for_reading(empty, err));
  EXPECT_NE(err.find("no history table"), std::string::npos) << err;
  EXPECT_FALSE(db.open_for_reading(path("missing.db"), err));
  EXPECT_NE(err.find("cannot open history"), std::string::npos) << err;
  EXPECT_FALSE(db.open_for_writing(path("no/dir/h.db"), err));
}

TEST_F(HistoryTest, RowsSurviveAWriterThatNeverClosed) {
  // A host killed mid-run never closes the database: the rows it saved are
  // still there for the next reader.
  const std::string db_path = path("h.db");
  const std::string r = image(0x33);
  // Allocated by hand so that the writer's life ends at the delete below, after the reader is
  // done. While the reader looks, nothing has been closed or tidied up, and row 1 must already be
  // committed.
  auto* db = new site::HistoryDb;
  std::string err;
  ASSERT_TRUE(db->open_for_writing(db_path, err)) << err;
  ASSERT_EQ(db->add(1700000000, 1, bytes(r), r.size()), 1);
  site::HistoryDb reader;
  ASSERT_TRUE(reader.open_for_reading(db_path, err)) << err;
  site::HistoryRow row;
  ASSERT_TRUE(reader.last(row, err)) << err;
  EXPECT_EQ(row.record, r);
  delete db;
}

using CacheTest = TempDir;

// A time range is searched in the time index, not by walking the table by
// row id from the page's start (for a first page, the whole table): the
// plan SQLite makes for the query tells which.
TEST_F(HistoryTest, RowsBetweenTwoTimesSearchTheTimeIndex) {
  site::HistoryDb db;
  std::string err;
  ASSERT_TRUE(db.open_for_writing(path("h.db"), err)) << err;
  std::vector<site::HistoryDb::NewRow> rows;
  // Two rows share each second and the devices alternate: even i is device 1, odd i is device 2,
  // and times run from 1000 to 1199. For i = 151 that gives time 1000 + 75 and device 2.
  for (int i = 0; i < 400; ++i) rows.push_back({1000 + i / 2, 1 + i % 2, image(1, 16)});  // two devices
  std::vector<long long> ids;
  ASSERT_TRUE(db.add_all(rows, ids)) << db.error();

  sqlite3_stmt* st = nullptr;
  // Taking the SQL from the class constant ties the check to the statement the class publishes.
  // EXPLAIN QUERY PLAN describes the search without running it, so the parameters can stay
  // unbound.
  const std::string explain = std::string("EXPLAIN QUERY PLAN ") + site::HistoryDb::kRowsBetweenSql;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle(), explain.c_str(), -1, &st, nullptr), SQLITE_OK);
  std::string plan;
  // SQLite returns one row per step of the plan, and column 3 holds the readable description.
  while (sqlite3_step(st) == SQLITE_ROW)
    plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
  sqlite3_finalize(st);
  // Both bounds must appear, or one end of the range would be filtered row by row. SQLite prints >
  // and < in a plan for inclusive bounds too, so this agrees with the inclusive range checked
  // below.
  EXPECT_NE(plan.find("USING INDEX history_unix_time (unix_time>? AND unix_time<?)"), std::string::npos)
      << plan;
  // A search by row id would be described with the words PRIMARY KEY, so their absence rules that
  // plan out.
  EXPECT_EQ(plan.find("PRIMARY KEY"), std::string::npos) << plan;

  // The page: one device's rows in the range after the id, by id, limited.
  std::vector<site::HistoryRow> out;
  // Times 1050 to 1149 cover i = 100 to 299. Past ids[150], device 2 has the odd i from 151 to
  // 299, which is 75 rows, so the limit of 30 is what ends the page.
  ASSERT_TRUE(db.rows_between(2, 1050, 1149, ids[150], 30, out, err)) << err;
  ASSERT_EQ(out.size(), 30u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].data_id, 2);
    EXPECT_GT(out[i].id, ids[150]);
    EXPECT_TRUE(out[i].unix_time >= 1050 && out[i].unix_time <= 1149) << out[i].unix_time;
    // Strictly rising ids let a caller pass the last id of one page as the starting point of the
    // next without repeats.
    if (i) {
      EXPECT_GT(out[i].id, out[i - 1].id);
    }
  }
  EXPECT_EQ(out[0].id, ids[151]);  // row 151: device 2, time 1075
}

TEST(LocalTimeText, TheFormOfStrftimeForEveryFieldAndYear) {
  // Midnight, the last second of a day, a leap day, both ends of the
  // four-digit years, a year before 1000 and one after 9999, and a spread
  // of moments over every month and hour.
  std::vector<std::time_t> times = {0,           86399,        951782400,    1700000000,
                                    -30610224000, 253402300799, -50000000000, 253402300800};
  // The step is about 114.3 days. Because it is not a whole number of days, the hour, minute and
  // second shift along with the date.
  for (std::time_t t = 0; t < 4102444800; t += 9876541) times.push_back(t);
  // The expected text comes from localtime_r and strftime on the same machine, so the comparison
  // holds in whatever time zone the test runs.
  for (const std::time_t t : times) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char want[64];
    const std::size_t n = std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
    // The string starts longer than the result, so an overload that overwrote only the front would
    // leave a visible tail.
    std::string got = "kept storage, longer than the text it gets";
    site::local_time_text(t, got);
    // The length n returned by strftime is used instead of a fixed 19, since years outside 1000 to
    // 9999 may print with another width.
    EXPECT_EQ(got, std::string(want, n)) << t;
    EXPECT_EQ(site::local_time_text(t), std::string(want, n)) << t;
  }
}

TEST_F(CacheTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const std::string p = path("c.bin");
  // The second image is much shorter than the first, 100 bytes against 1712. Writing over the old
  // file without replacing it would leave the end of a behind.
  const std::string a = image(0xaa), b = image(0xbb, 100);
  std::string err;
  ASSERT_TRUE(site::write_file_atomic(p, bytes(a), a.size(), err)) << err;
  EXPECT_EQ(slurp(p), a);
  ASSERT_TRUE(site::write_file_atomic(p, bytes(b), b.size(), err)) << err;
  EXPECT_EQ(slurp(p), b);
  // A temporary file left beside the target would show up as a second name.
  EXPECT_EQ(files(), (std::vector<std::string>{"c.bin"}));
}

TEST_F(CacheTest, AFailedWriteKeepsTheOldImage) {
  const std::string a = image(0xaa);
  std::string err;
  // The target is a folder: rename cannot replace it.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  EXPECT_FALSE(site::write_file_atomic(path("sub"), bytes(a), a.size(), err));
  EXPECT_NE(err.find("cannot replace cache"), std::string::npos) << err;
  // The folder is untouched and the failed replacement has also removed its own temporary file.
  EXPECT_EQ(files(), (std::vector<std::string>{"sub"}));
  // Here the parent folder does not exist, so the write fails before there is anything to rename,
  // and the message differs from the one above.
  EXPECT_FALSE(site::write_file_atomic(path("none/c.bin"), bytes(a), a.size(), err));
  EXPECT_NE(err.find("cannot write cache"), std::string::npos) << err;
  rmdir(path("sub").c_str());
}

TEST_F(CacheTest, ReadingTellsMissingShortLongAndUnreadable) {
  struct Case {
    std::string name;
    std::size_t size;  // bytes written; npos: do not create
    site::CacheRead result;
    std::size_t bytes_read;
  };
  const std::size_t none = std::string::npos;
  const std::vector<Case> cases = {
      {"missing.bin", none, site::CacheRead::Missing, 0},
      {"empty.bin", 0, site::CacheRead::Read, 0},
      {"short.bin", 1711, site::CacheRead::Read, 1711},
      {"exact.bin", 1712, site::CacheRead::Read, 1712},
      // Only one byte past the limit is read: enough to tell "too long".
      {"long.bin", 100000, site::CacheRead::Read, 1713},
  };
  for (const auto& c : cases) {
    const std::string p = path(c.name);
    // The stream is opened for size 0 as well, which creates an empty file. That is how "empty"
    // stays distinct from "missing" in this table.
    if (c.size != none) std::ofstream(p, std::ios::binary) << image(0x5a, c.size);
    std::string got, err;
    // The impossible start value shows that the call really sets size whenever the file exists.
    long long size = -1;
    EXPECT_EQ(site::read_cache_file(p, 1712, got, size, err), c.result) << c.name;
    EXPECT_EQ(got.size(), c.bytes_read) << c.name;
    if (c.size != none) {
      // size is the whole length of the file, not the bytes returned: for long.bin it is 100000
      // while got holds 1713. A message can thus give the true length without the file being
      // loaded.
      EXPECT_EQ(size, static_cast<long long>(c.size)) << c.name;
      EXPECT_EQ(got, image(0x5a, c.size).substr(0, c.bytes_read)) << c.name;
    }
  }
  std::string got, err;
  long long size = 0;
  // A path that exists but is no file gives Failed with a reason, unlike Missing, which a caller
  // can take as a normal first start.
  EXPECT_EQ(site::read_cache_file(dir, 1712, got, size, err), site::CacheRead::Failed);
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

TEST_F(CacheTest, OnlyARecordImageOrANewFileMayServeAsTheCache) {
  std::ofstream(path("exact.bin"), std::ios::binary) << image(0x5a, 1712);
  std::ofstream(path("short.bin"), std::ios::binary) << image(0x5a, 1711);
  std::ofstream(path("history.db"), std::ios::binary) << "SQLite format 3";
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  // The table covers three outcomes: an existing file of exactly 1712 bytes or a free name is
  // usable, any other existing object is refused as foreign, and a name in a folder that does not
  // exist cannot be created.
  struct Case {
    std::string path;
    bool usable;
    const char* says;
  };
  const std::vector<Case> cases = {
      {path("exact.bin"), true, ""},
      {path("new.bin"), true, ""},
      {path("short.bin"), false, "neither a cache file"},
      {path("history.db"), false, "neither a cache file"},
      {path("sub"), false, "neither a cache file"},
      {path("fifo"), false, "neither a cache file"},
      {"/dev/null", false, "neither a cache file"},
      {path("none/c.bin"), false, "cannot create cache"},
  };
  for (const auto& c : cases) {
    std::string err;
    // The check works on the path before any saving, so choosing the history database by mistake
    // is caught while its content is still intact.
    EXPECT_EQ(site::check_cache_path(c.path, 1712, err), c.usable) << c.path;
    if (!c.usable) {
      EXPECT_NE(err.find(c.says), std::string::npos) << c.path << ": " << err;
    }
  }
  // Nothing was changed by looking.
  EXPECT_EQ(slurp(path("history.db")), "SQLite format 3");
  unlink(path("fifo").c_str());
  rmdir(path("sub").c_str());
}

// A plain blocking open of a FIFO for reading waits until some process opens it for writing.
// Nobody does here, so an implementation that waited would hang this test instead of failing it.
TEST_F(CacheTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  std::string got, err;
  long long size = 0;
  EXPECT_EQ(site::read_cache_file(path("fifo"), 1712, got, size, err), site::CacheRead::Failed);
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  unlink(path("fifo").c_str());
}

// ---------------------------------------------------------------- cache form

// A record of data id `id` (its first four bytes) with a recognisable body.
std::string record_of(std::uint32_t id) {
  // The body is the usual filled image; the loop then replaces its first four bytes, including the
  // zero that image() put at index 1.
  std::string s = image(0x42);
  // The id is stored lowest byte first: 0xfedcba98 becomes 98 ba dc fe, and 7 becomes 07 00 00 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((id >> (8 * i)) & 0xff);
  return s;
}

// The header's id is passed separately from the record, so a test can make the two disagree, as
// checked(rec7, 1, now) does.
std::string checked(const std::string& rec, std::uint32_t id, long long written,
                    const std::string& type = "norv_538") {
  return site::encode_cache(bytes(rec), rec.size(), id, type, written);
}

TEST(CacheForm, EachDamagedOrForeignSampleIsToldApart) {
  const long long now = 1800000000;
  const std::string rec1 = record_of(1), rec7 = record_of(7);
  const std::string good = checked(rec1, 1, now - 10);
  std::string bad_magic = good;
  // Index 7 is the last of the eight magic bytes, so this file differs from a good one in a single
  // letter.
  bad_magic[7] = 'X';
  std::string bad_version = good;
  // The form number starts right after the magic, at byte 8. An unknown one must be reported as
  // such, with its number, and not as a checksum error.
  bad_version[8] = 9;
  std::string bad_image = good;
  // The header is 64 bytes long, so this is byte 700 of the image. The exclusive or is certain to
  // change it: 0x42 becomes 0x52.
  bad_image[64 + 700] ^= 0x10;
  std::string bad_header = good;
  // The expected reason is the checksum and not "written for data id 2": header fields may be
  // believed only after the checksum has matched.
  bad_header[16] = 2;  // the data id, under the checksum
  // Two stages are judged apart: decodes tells whether the bytes form a whole cache file, fits
  // whether that cache suits this device and moment. A file that does not decode cannot fit.
  struct Case {
    const char* name;
    std::string bytes;
    long long mtime;
    long long max_age;
    bool decodes;
    bool fits;
    const char* says;  // in the reason (empty when usable)
  };
  // The age limit is inclusive, so 3600 s passes and 3601 s does not, and a limit of 0 turns it
  // off. A clock 30 s ahead is tolerated, 7200 s is not. Checked files carry their own time, so
  // their mtime of 0 does not matter; bare files are dated by mtime and take their id from the
  // record. A whole checked file has 64 + 1712 = 1776 bytes.
  const std::vector<Case> cases = {
      {"checked, fresh", good, 0, 3600, true, true, ""},
      {"checked, at the age limit", checked(rec1, 1, now - 3600), 0, 3600, true, true, ""},
      {"checked, too old", checked(rec1, 1, now - 3601), 0, 3600, true, false, "too old (written 3601 s ago, limit 3600 s)"},
      {"checked, any age allowed", checked(rec1, 1, 1), 0, 0, true, true, ""},
      {"checked, a little ahead", checked(rec1, 1, now + 30), 0, 3600, true, true, ""},
      {"checked, from the future", checked(rec1, 1, now + 7200), 0, 3600, true, false, "in the future"},
      {"checked, other data id", checked(rec7, 7, now), 0, 3600, true, false, "written for data id 7, not 1"},
      {"checked, record of other id", checked(rec7, 1, now), 0, 3600, true, false, "its record carries data id 7, not 1"},
      {"checked, other device type", checked(rec1, 1, now, "other_dev"), 0, 3600, true, false, "device type \"other_dev\", not \"norv_538\""},
      {"truncated in the image", good.substr(0, 1000), 0, 3600, false, false, "cut short (1000 bytes, expected 1776)"},
      {"truncated in the header", good.substr(0, 30), 0, 3600, false, false, "cut short (30 bytes"},
      {"one byte too many", good + "x", 0, 3600, false, false, "too long"},
      {"bad magic", bad_magic, 0, 3600, false, false, "not a cache file"},
      {"bad version", bad_version, 0, 3600, false, false, "cache form 9 is not known"},
      {"bad checksum (image)", bad_image, 0, 3600, false, false, "checksum does not match"},
      {"bad checksum (header)", bad_header, 0, 3600, false, false, "checksum does not match"},
      {"bare, fresh", rec1, now - 5, 3600, true, true, ""},
      {"bare, other id", rec7, now - 5, 3600, true, false, "written for data id 7, not 1"},
      {"bare, too old", rec1, now - 7200, 3600, true, false, "too old"},
      {"bare, wrong size", rec1.substr(0, 1711), now, 3600, false, false, "not a cache file (1711 bytes"},
  };
  // One expectation serves all cases; only max_age changes from case to case.
  site::CacheExpect expect;
  expect.data_id = 1;
  expect.device_type = "norv_538";
  expect.now = now;
  for (const auto& c : cases) {
    site::CacheContents got;
    std::string why;
    const bool decoded = site::decode_cache(c.bytes, c.mtime, 1712, got, why);
    // This has to be fatal: with a wrong decode result, the checks on got below would judge
    // meaningless contents.
    ASSERT_EQ(decoded, c.decodes) << c.name << ": " << why;
    bool fits = false;
    if (decoded) {
      expect.max_age = c.max_age;
      fits = site::cache_fits(got, expect, why);
      // Both forms must hand back the bare record, so a checked file's header is no longer part of
      // the image.
      EXPECT_EQ(got.image.size(), 1712u) << c.name;
    }
    EXPECT_EQ(fits, c.fits) << c.name << ": " << why;
    // This covers both stages: why was set by whichever of decode_cache and cache_fits refused.
    if (!fits) {
      EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
      // The reason has to stay on one line even when it quotes the device type found in the file.
      EXPECT_EQ(why.find('\n'), std::string::npos) << c.name;
    }
  }
}

TEST(CacheForm, TheCheckedFormKeepsEveryField) {
  // The id has its top bit set and all four bytes different, so a sign extension or a swapped byte
  // order would show.
  const std::string rec = record_of(0xfedcba98);
  const std::string file = checked(rec, 0xfedcba98, -5, std::string(40, 't'));
  ASSERT_EQ(file.size(), 64u + 1712u);
  EXPECT_EQ(file.substr(0, 8), "NORVCACH");
  site::CacheContents c;
  std::string why;
  // The mtime passed is 0 while the written time must come back as -5, which proves that it is
  // read from the header, sign included.
  ASSERT_TRUE(site::decode_cache(file, 0, 1712, c, why)) << why;
  EXPECT_EQ(c.form, site::CacheForm::Checked);
  EXPECT_EQ(c.data_id, 0xfedcba98u);
  EXPECT_EQ(c.written, -5);
  EXPECT_EQ(c.device_type, std::string(28, 't'));  // cut to its field
  EXPECT_EQ(c.image, rec);
}

TEST_F(CacheTest, SavedCachesOpenAgainAndOnlyForTheirDevice) {
  const std::string p = path("c.bin");
  const std::string rec = record_of(3);
  site::CacheExpect e;
  e.data_id = 3;
  e.device_type = "norv_538";
  // The same moment is used for saving and for checking, so the age is 0 and cannot affect the
  // results below.
  e.now = std::time(nullptr);
  site::CacheContents c;
  long long size = 0;
  std::string why, err;
  // Before the first save the answer is Missing, not Refused, so a first start is not mistaken for
  // a bad cache.
  EXPECT_EQ(site::open_cache(p, 1712, e, c, size, why), site::CacheLoad::Missing);
  ASSERT_TRUE(site::save_cache(p, bytes(rec), rec.size(), 3, "norv_538", e.now, err)) << err;
  ASSERT_EQ(site::open_cache(p, 1712, e, c, size, why), site::CacheLoad::Usable) << why;
  EXPECT_EQ(c.image, rec);
  // The 64-byte header plus the 1712-byte record.
  EXPECT_EQ(size, 1776);
  // The file of the checked form may be replaced; so may a damaged one.
  EXPECT_TRUE(site::check_cache_path(p, 1712, err)) << err;
  // The first 900 bytes still begin with the magic. That is why this file may be replaced although
  // its size is wrong, while the file of 1776 letters N may not.
  std::ofstream(path("cut.bin"), std::ios::binary) << slurp(p).substr(0, 900);
  EXPECT_TRUE(site::check_cache_path(path("cut.bin"), 1712, err)) << err;
  // A file of that size without the magic is not a cache.
  std::ofstream(path("other.bin"), std::ios::binary) << std::string(1776, 'N');
  EXPECT_FALSE(site::check_cache_path(path("other.bin"), 1712, err));
  // Another device's good cache is refused, yet not damaged: it is kept.
  bool damaged = true;
  // Only the expected id changes; the file on disk is still the good one for device 3.
  e.data_id = 4;
  EXPECT_EQ(site::open_cache(p, 1712, e, c, size, why, &damaged), site::CacheLoad::Refused);
  // The whole message is compared, which fixes the prefix with the path as well as the reason.
  EXPECT_EQ(why, "cache " + p + ": written for data id 3, not 4");
  EXPECT_FALSE(damaged);
  // The damage flag is an optional argument, left out here and in the earlier calls.
  EXPECT_EQ(site::open_cache(dir, 1712, e, c, size, why), site::CacheLoad::Refused);
  EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
  // A file cut short is damaged: moved aside over an earlier bad file, one
  // kept, and the cache's place is free again.
  e.data_id = 3;
  // The flag was false after the previous call that took it, so this call itself must set it to
  // true.
  EXPECT_EQ(site::open_cache(path("cut.bin"), 1712, e, c, size, why, &damaged),
            site::CacheLoad::Refused);
  EXPECT_TRUE(damaged) << why;
  std::ofstream(path("cut.bin.bad"), std::ios::binary) << "older";
  // The file is moved to its own name plus ".bad". The older file already there is replaced, so
  // bad files do not pile up.
  ASSERT_TRUE(site::set_cache_aside(path("cut.bin"), err)) << err;
  EXPECT_EQ(slurp(path("cut.bin.bad")), slurp(p).substr(0, 900));
  EXPECT_EQ(site::open_cache(path("cut.bin"), 1712, e, c, size, why), site::CacheLoad::Missing);
  // The first move left nothing at this path, so a second one must report failure and not claim
  // success.
  EXPECT_FALSE(site::set_cache_aside(path("cut.bin"), err));
  EXPECT_NE(err.find("cannot move"), std::string::npos) << err;
}

// ---------------------------------------------------------------- history checks and writer

// Waits (generously: CI machines are slow) until done() holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  return done();
}

// Counts through a separate read-only connection, so it sees committed rows in the file and not
// the state of a HistoryDb. A failure gives -1, which cannot be confused with the 0 of an empty
// table.
long long count_rows(const std::string& db_path) {
  sqlite3* raw = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM history", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  // SQLite usually hands out a handle even when opening fails, and that handle must be closed too.
  sqlite3_close(raw);
  return n;
}

// The SQL may hold several statements. The function returns void because ASSERT macros need that;
// a fatal failure leaves only this helper, and the calling test goes on.
void exec(const std::string& db_path, const char* sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  // The message is allocated by SQLite and has to be released with its own function, which accepts
  // null when there was no error.
  sqlite3_free(msg);
  sqlite3_close(raw);
}

// Another program's connection that holds the write lock until released.
class Locker {
 public:
  explicit Locker(const std::string& db_path) {
    sqlite3_open(db_path.c_str(), &db_);
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write
    // and lock nobody out. Tests check ok() because a constructor cannot return the failure.
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The transaction ends before the connection closes. If the test has already released the lock,
  // the first step does nothing.
  ~Locker() { release(); sqlite3_close(db_); }
  bool ok() const { return ok_; }
  void release() {
    if (ok_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // Clearing the flag makes a second release harmless, so the destructor does not commit again.
    ok_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

TEST_F(HistoryTest, ADamagedDatabaseIsRefusedAtOpen) {
  const std::string db_path = path("h.db");
  {
    site::HistoryDb db;
    std::string err;
    ASSERT_TRUE(db.open_for_writing(db_path, err)) << err;
    const std::string r = image(0x44);
    // Forty records of 1712 bytes are about 68 KB, well beyond the eight 4096-byte pages the next
    // check asks for, so the overwritten range lies inside the file.
    for (int i = 0; i < 40; ++i) ASSERT_GT(db.add(1700000000 + i, 1, bytes(r), r.size()), 0);
  }
  std::string raw = slurp(db_path);
  ASSERT_GT(raw.size(), 8u * 4096);
  // Scribble over the b-tree pages in the middle of the file.
  for (std::size_t i = 3 * 4096; i < 6 * 4096; ++i) raw[i] = static_cast<char>(i * 7);
  std::ofstream(db_path, std::ios::binary | std::ios::trunc) << raw;
  site::HistoryDb db;
  std::string err;
  EXPECT_FALSE(db.open_for_writing(db_path, err));
  EXPECT_NE(err.find("damaged"), std::string::npos) << err;
  EXPECT_NE(err.find("refusing to use it"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  // The refusal must not attempt a repair: the file is still exactly the damaged image written
  // above.
  EXPECT_EQ(slurp(db_path), raw);
  // Cut short: also refused.
  std::ofstream(db_path, std::ios::binary | std::ios::trunc) << raw.substr(0, 5 * 4096 + 100);
  // The file now ends 100 bytes into its sixth page. Only the prefix with the path is checked,
  // because the wording after it may depend on which check notices first.
  EXPECT_FALSE(db.open_for_writing(db_path, err));
  EXPECT_NE(err.find("history " + db_path + ": "), std::string::npos) << err;
}

TEST_F(HistoryTest, AnotherProgramsDatabaseIsRefusedAndLeftByteForByte) {
  struct Case {
    const char* name;
    const char* sql;
    const char* says;
  };
  // Each file is a valid database that fails for another reason: a foreign table beside a correct
  // history table, a table and a view that must both be named, an application id that is not ours,
  // and a file in WAL mode.
  const std::vector<Case> cases = {
      // The right history table, but beside the tables of another program.
      {"extra.db",
       "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL,"
       " unix_time INTEGER NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL);"
       "CREATE TABLE accounts(name TEXT); INSERT INTO accounts VALUES('keep')",
       "holds objects of another program (table accounts)"},
      {"view.db", "CREATE TABLE t(x); CREATE VIEW v AS SELECT x FROM t",
       "holds objects of another program (table t, view v)"},
      {"app.db", "PRAGMA application_id=1234; CREATE TABLE IF NOT EXISTS x(y)",
       "belongs to another program (application id 1234)"},
      {"wal.db", "PRAGMA journal_mode=WAL; CREATE TABLE notes(t); INSERT INTO notes VALUES('a')",
       "holds objects of another program"},
  };
  for (const auto& c : cases) {
    const std::string p = path(c.name);
    exec(p, c.sql);
    const std::string before = slurp(p);
    // Names are compared as well as bytes, because opening a database can create journal, -wal or
    // -shm files beside it. The wal.db case is the likeliest to show this.
    const auto names_before = files();
    site::HistoryDb db;
    std::string err;
    EXPECT_FALSE(db.open_for_writing(p, err)) << c.name;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(slurp(p), before) << c.name << " was changed";
    EXPECT_EQ(files(), names_before) << c.name << ": files appeared or went";
  }
  // Its own database, written before the index and the mark existed, is
  // still taken and gets both.
  const std::string own = path("own.db");
  // The handmade row takes id 1, so the add after opening must return 2: the old row was kept and
  // the numbering goes on.
  exec(own,
       "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL,"
       " unix_time INTEGER NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL);"
       "INSERT INTO history(time, unix_time, data_id, record) VALUES('t', 1, 1, x'00')");
  site::HistoryDb db;
  std::string err;
  ASSERT_TRUE(db.open_for_writing(own, err)) << err;
  EXPECT_EQ(db.add(2, 1, bytes(image(1)), 1712), 2);
}

TEST_F(HistoryTest, TheWriterKeepsRowsThroughALockAndSavesThemAfterwards) {
  const std::string db_path = path("h.db");
  // The writer takes over the database through the unique_ptr, so db is null after the move.
  // Anything needed from it must be fetched earlier.
  auto db = std::make_unique<site::HistoryDb>();
  std::string err;
  ASSERT_TRUE(db->open_for_writing(db_path, err)) << err;
  site::HistoryWriter::Settings s;
  // Each attempt gives up on the lock after 50 ms and the next follows 100 ms later, so repeated
  // failures arrive quickly.
  s.busy = std::chrono::milliseconds(50);
  s.retry = std::chrono::milliseconds(100);
  site::HistoryWriter w(std::move(db), s);
  // The lock is taken after the database has been opened, so it hits the writer's saves and not
  // the setup.
  Locker lock(db_path);
  ASSERT_TRUE(lock.ok());
  const std::string r = image(0x55);
  // Handing rows over does not wait for the lock.
  for (int i = 0; i < 5; ++i) w.submit(1700000000 + i, 10 + i, bytes(r), r.size());
  // Waiting for two failures matters: with one attempt, the check for a single note would prove
  // nothing about repeated ones.
  ASSERT_TRUE(eventually([&] { return w.counts().failed_writes >= 2; }));
  site::HistoryWriter::News news = w.take_news();
  EXPECT_TRUE(news.outcomes.empty()) << "a row was reported while the database was locked";
  ASSERT_EQ(news.notes.size(), 1u) << "one note for the whole failure";
  EXPECT_NE(news.notes[0].find("database is locked"), std::string::npos) << news.notes[0];
  EXPECT_NE(news.notes[0].find("trying again"), std::string::npos) << news.notes[0];
  // Failed attempts take nothing out of the queue; all five rows still wait.
  EXPECT_EQ(w.counts().waiting, 5);
  lock.release();
  std::vector<site::HistoryWriter::Outcome> saved;
  std::vector<std::string> notes;
  // take_news hands over the news since the last call and removes it, and the rows may arrive in
  // several portions. The condition therefore collects them until five are there.
  ASSERT_TRUE(eventually([&] {
    auto n = w.take_news();
    saved.insert(saved.end(), n.outcomes.begin(), n.outcomes.end());
    notes.insert(notes.end(), n.notes.begin(), n.notes.end());
    return saved.size() == 5;
  }));
  for (int i = 0; i < 5; ++i) {
    // Rows are saved in the order they were submitted, so the first gets id 1 with data id 10 and
    // the last id 5 with data id 14.
    EXPECT_EQ(saved[i].row, i + 1);
    EXPECT_EQ(saved[i].data_id, 10 + i);
    EXPECT_EQ(saved[i].size, 1712u);
    EXPECT_FALSE(saved[i].dropped);
  }
  // The failure note was taken earlier, so what remains is the single note about recovery.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("saving again"), std::string::npos) << notes[0];
  const auto c = w.counts();
  EXPECT_EQ(c.saved, 5);
  EXPECT_EQ(c.dropped, 0);
  EXPECT_EQ(c.waiting, 0);
  w.stop();
  EXPECT_EQ(count_rows(db_path), 5);
}

TEST_F(HistoryTest, AFullQueueDropsItsOldestRowsAndCountsThem) {
  const std::string db_path = path("h.db");
  auto db = std::make_unique<site::HistoryDb>();
  std::string err;
  ASSERT_TRUE(db->open_for_writing(db_path, err)) << err;
  site::HistoryWriter::Settings s;
  // Six rows pass through a queue of three: when 4, 5 and 6 arrive, they push out 1, 2 and 3.
  s.capacity = 3;
  s.busy = std::chrono::milliseconds(20);
  // Long enough that the writer stays idle while the test fills the queue.
  s.retry = std::chrono::seconds(60);
  site::HistoryWriter w(std::move(db), s);
  Locker lock(db_path);
  ASSERT_TRUE(lock.ok());
  const std::string r = image(0x66);
  w.submit(1700000000, 1, bytes(r), r.size());
  // After this first failure the writer is in its 60 s pause with row 1 still queued. Filling the
  // queue earlier could race with the attempt and make the counts uncertain.
  ASSERT_TRUE(eventually([&] { return w.counts().failed_writes == 1; }));
  for (int id = 2; id <= 6; ++id) w.submit(1700000000 + id, id, bytes(r), r.size());
  site::HistoryWriter::Counts c = w.counts();
  EXPECT_EQ(c.waiting, 3);
  EXPECT_EQ(c.dropped, 3);
  site::HistoryWriter::News news = w.take_news();
  ASSERT_EQ(news.outcomes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(news.outcomes[i].data_id, i + 1) << "the oldest go first";
    EXPECT_TRUE(news.outcomes[i].dropped);
    // A dropped row was never stored, so it carries -1 in place of a row id.
    EXPECT_EQ(news.outcomes[i].row, -1);
  }
  ASSERT_EQ(news.notes.size(), 2u);  // the failure, then the first drop only
  EXPECT_NE(news.notes[1].find("dropping the oldest"), std::string::npos) << news.notes[1];
  // Stopping writes what waits (the lock is gone by then).
  lock.release();
  w.stop();
  // News can still be taken after stop(), and must be, since the outcomes of the last flush appear
  // only then.
  news = w.take_news();
  ASSERT_EQ(news.outcomes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(news.outcomes[i].data_id, i + 4);
    // Data ids 4 to 6 get row ids 1 to 3: dropped rows never reached the database and leave no gap
    // in its numbering.
    EXPECT_EQ(news.outcomes[i].row, i + 1);
  }
  c = w.counts();
  EXPECT_EQ(c.saved, 3);
  EXPECT_EQ(c.dropped, 3);
  EXPECT_EQ(count_rows(db_path), 3);
}

TEST_F(HistoryTest, AFullDiskKeepsRowsUntilThereIsRoom) {
  const std::string db_path = path("h.db");
  auto db = std::make_unique<site::HistoryDb>();
  std::string err;
  ASSERT_TRUE(db->open_for_writing(db_path, err)) << err;
  // Fetched before the move below. The handle stays valid afterwards because moving a unique_ptr
  // changes the owner, not the HistoryDb object.
  sqlite3* raw = db->handle();
  // The database may not grow: as on a full disk, writes fail.
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  site::HistoryWriter::Settings s;
  s.retry = std::chrono::milliseconds(50);
  site::HistoryWriter w(std::move(db), s);
  // SQLite does not push the page limit below the current size of the file, so the limit of 1
  // freezes it as it is. At 6000 bytes the record is larger than a 4096-byte page and cannot fit
  // into the space already there.
  const std::string big(6000, 'b');  // needs new pages
  for (int i = 0; i < 3; ++i) w.submit(1700000000 + i, 1, bytes(big), big.size());
  ASSERT_TRUE(eventually([&] { return w.counts().failed_writes >= 2; }));
  auto news = w.take_news();
  EXPECT_TRUE(news.outcomes.empty());
  ASSERT_FALSE(news.notes.empty());
  EXPECT_NE(news.notes[0].find("full"), std::string::npos) << news.notes[0];
  // Raising the limit plays the part of freed disk space. No new row is submitted, so the three
  // must be saved by the writer's own retries.
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA max_page_count = 100000", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(eventually([&] { return w.counts().saved == 3; }));
  w.stop();
  EXPECT_EQ(count_rows(db_path), 3);
  EXPECT_EQ(w.counts().dropped, 0);
}

TEST_F(HistoryTest, StoppingWithTheDatabaseLockedReportsTheRowsAsLost) {
  const std::string db_path = path("h.db");
  auto db = std::make_unique<site::HistoryDb>();
  std::string err;
  ASSERT_TRUE(db->open_for_writing(db_path, err)) << err;
  site::HistoryWriter::Settings s;
  s.busy = std::chrono::milliseconds(20);
  // Limits how long stop() goes on trying. The lock is held through the whole call, so without a
  // limit stopping could wait for it forever.
  s.flush_limit = std::chrono::milliseconds(300);
  site::HistoryWriter w(std::move(db), s);
  Locker lock(db_path);
  ASSERT_TRUE(lock.ok());
  const std::string r = image(0x77);
  w.submit(1700000000, 1, bytes(r), r.size());
  w.submit(1700000001, 1, bytes(r), r.size());
  w.stop();
  const auto news = w.take_news();
  // Both rows get an outcome marked as dropped; rows that could not be flushed must not vanish
  // without a report.
  ASSERT_EQ(news.outcomes.size(), 2u);
  EXPECT_TRUE(news.outcomes[0].dropped && news.outcomes[1].dropped);
  ASSERT_FALSE(news.notes.empty());
  // The note about the loss is looked for at the end, since notes about the failed attempts may
  // come before it.
  EXPECT_NE(news.notes.back().find("2 rows could not be saved"), std::string::npos)
      << news.notes.back();
  EXPECT_EQ(w.counts().dropped, 2);
}

TEST_F(HistoryTest, RetentionDeletesOnlyRowsOlderThanItsDays) {
  const std::string db_path = path("h.db");
  auto db = std::make_unique<site::HistoryDb>();
  std::string err;
  ASSERT_TRUE(db->open_for_writing(db_path, err)) << err;
  const long long now = std::time(nullptr);
  const std::string r = image(0x88);
  // 30, 8 and 7 days less a minute old, then now.
  for (long long age : {30 * 86400LL, 8 * 86400LL, 7 * 86400LL - 60, 0LL})
    ASSERT_GT(db->add(now - age, 1, bytes(r), r.size()), 0);
  site::HistoryWriter::Settings s;
  s.keep_days = 7;
  site::HistoryWriter w(std::move(db), s);
  // Nothing has been submitted yet, so the writer must clear old rows on its own and not only when
  // new ones arrive.
  ASSERT_TRUE(eventually([&] { return w.counts().expired == 2; }));
  w.submit(now, 1, bytes(r), r.size());
  w.stop();
  site::HistoryDb reader;
  ASSERT_TRUE(reader.open_for_reading(db_path, err)) << err;
  std::vector<site::HistoryDb::Summary> rows;
  ASSERT_TRUE(reader.list(rows, err)) << err;
  ASSERT_EQ(rows.size(), 3u);
  // Rows 3 and 4 survive, and the new row gets id 5 because deleted ids are not used again.
  EXPECT_EQ(rows[0].id, 3);
  EXPECT_EQ(rows[2].id, 5);
  EXPECT_EQ(w.counts().expired, 2);
}

TEST_F(HistoryTest, ARowsBatchIsSavedWholeOrNotAtAll) {
  const std::string db_path = path("h.db");
  site::HistoryDb db;
  std::string err;
  ASSERT_TRUE(db.open_for_writing(db_path, err)) << err;
  std::vector<site::HistoryDb::NewRow> rows(3);
  for (int i = 0; i < 3; ++i) rows[i] = {1700000000 + i, i, image(0x10 + i)};
  std::vector<long long> ids;
  ASSERT_TRUE(db.add_all(rows, ids)) << db.error();
  // The ids match the input by position, so ids[i] belongs to rows[i].
  EXPECT_EQ(ids, (std::vector<long long>{1, 2, 3}));
  Locker lock(db_path);
  ASSERT_TRUE(lock.ok());
  // A short wait lets the attempt below fail quickly while the lock is held.
  db.set_busy_timeout(10);
  EXPECT_FALSE(db.add_all(rows, ids));
  // The vector still held 1, 2, 3 from the first batch. It must be emptied on failure, or a caller
  // could take old ids for those of the rows just refused.
  EXPECT_TRUE(ids.empty());
  lock.release();
  // The count is still that of the first batch, so no part of the second one was kept.
  EXPECT_EQ(count_rows(db_path), 3);
}

}  // namespace
