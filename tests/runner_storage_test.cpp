// History database and record cache file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "tools/runner/cache_file.h"
#include "tools/runner/history_db.h"

namespace {

// Gives each test a folder of its own and empties it by listing it, so side files made by SQLite
// or left by a failed write need no bookkeeping.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/runner_storage_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        // The folder's own entry and its parent's are passed over; the rest must go, since rmdir
        // works only on an empty folder.
        if (n != "." && n != "..") std::remove((dir + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // readdir promises no order, so a test that expects more than one name has to sort the result
  // first.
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
  // with "" does not prove that the file exists.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
};

// The default is the size of a whole record. The guard on n keeps sizes 0 and 1 from being written
// past their end.
std::string image(unsigned char fill, std::size_t n = 1712) {
  std::string s(n, static_cast<char>(fill));
  if (n > 1) s[1] = '\0';  // a zero byte inside: a blob, not a text
  return s;
}

// The pointer is borrowed from s and holds only while that string lives unchanged.
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

using HistoryTest = TempDir;

TEST_F(HistoryTest, RowsComeBackAsSavedAndReopeningAppends) {
  const std::string db_path = path("h.db");
  const std::string r1 = image(0x11), r2 = image(0x22);
  {
    // The database object ends with its block, so the next open works from what is in the file.
    runner::HistoryDb db;
    std::string err;
    ASSERT_TRUE(db.open_for_writing(db_path, err)) << err;
    EXPECT_EQ(db.add(1700000000, 1, bytes(r1), r1.size()), 1);
    EXPECT_EQ(db.add(1700000002, 1, bytes(r2), r2.size()), 2);
  }
  {
    runner::HistoryDb db;
    std::string err;
    ASSERT_TRUE(db.open_for_writing(db_path, err)) << err;
    // The number 3 shows that reopening kept the two earlier rows and went on counting. A null
    // pointer is accepted here together with length 0.
    EXPECT_EQ(db.add(1700000004, 7, nullptr, 0), 3);  // an empty record is still a row
  }
  runner::HistoryDb db;
  std::string err;
  ASSERT_TRUE(db.open_for_reading(db_path, err)) << err;
  runner::HistoryRow row;
  ASSERT_TRUE(db.row(2, row, err)) << err;
  EXPECT_EQ(row.id, 2);
  // r2 has a zero byte at index 1, so a record read back as C text would end after one byte and
  // fail here.
  EXPECT_EQ(row.record, r2);
  EXPECT_EQ(row.unix_time, 1700000002);
  EXPECT_EQ(row.data_id, 1);
  EXPECT_EQ(row.time, runner::local_time_text(1700000002));
  ASSERT_TRUE(db.last(row, err)) << err;
  EXPECT_EQ(row.id, 3);
  EXPECT_EQ(row.data_id, 7);
  EXPECT_EQ(row.record, "");
  // false has two meanings, told apart by err: empty means that there is no such row, a text means
  // that reading failed. Callers must look at both.
  EXPECT_FALSE(db.row(4, row, err));
  EXPECT_TRUE(err.empty()) << "a missing row is no failure: " << err;
  std::vector<runner::HistoryDb::Summary> rows;
  ASSERT_TRUE(db.list(rows, err)) << err;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].record_size, 1712);
  EXPECT_EQ(rows[2].record_size, 0);
  // Reading never writes.
  EXPECT_EQ(db.add(1, 1, bytes(r1), r1.size()), -1);
}

TEST_F(HistoryTest, AnEmptyDatabaseHasNoLastRow) {
  // Opening for reading does not create a database, so a writer makes the file and its table first
  // and is closed again.
  runner::HistoryDb w;
  std::string err;
  ASSERT_TRUE(w.open_for_writing(path("h.db"), err)) << err;
  w.close();
  runner::HistoryDb db;
  ASSERT_TRUE(db.open_for_reading(path("h.db"), err)) << err;
  runner::HistoryRow row;
  EXPECT_FALSE(db.last(row, err));
  EXPECT_TRUE(err.empty()) << err;
}

TEST_F(HistoryTest, ForeignFilesAreRefusedAndLeftAlone) {
  // A text file.
  const std::string text = path("notes.txt");
  // The temporary stream closes with this statement, so the text is complete before slurp reads
  // it.
  std::ofstream(text) << "not a database, but somebody's notes\n";
  const std::string before = slurp(text);
  runner::HistoryDb db;
  std::string err;
  EXPECT_FALSE(db.open_for_writing(text, err));
  EXPECT_NE(err.find("not an SQLite database"), std::string::npos) << err;
  // Compares the whole content, so a refused open may not have written even a header into the
  // file.
  EXPECT_EQ(slurp(text), before);

  // Another program's database with a table of the same name.
  const std::string other = path("other.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
  // The table has the right name but a single column x, so the name alone must not be enough for
  // the file to be accepted.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE history(x TEXT); INSERT INTO history VALUES('keep')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // The same object is used again after each refusal, so a failed open must leave it ready for
  // another try.
  EXPECT_FALSE(db.open_for_writing(other, err));
  EXPECT_NE(err.find("not a record history"), std::string::npos) << err;

  // A database without the table, for reading; a missing file.
  const std::string empty = path("empty.db");
  ASSERT_EQ(sqlite3_open(empty.c_str(), &raw), SQLITE_OK);
  // SQLite writes nothing to a new file until something is stored. Creating a table makes this a
  // real database that merely lacks the history.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_FALSE(db.open_for_reading(empty, err));
  EXPECT_NE(err.find("no history table"), std::string::npos) << err;
  EXPECT_FALSE(db.open_for_reading(path("missing.db"), err));
  EXPECT_NE(err.find("cannot open history"), std::string::npos) << err;
  // The parent folders do not exist, and opening for writing does not create them.
  EXPECT_FALSE(db.open_for_writing(path("no/dir/h.db"), err));
}

TEST_F(HistoryTest, RowsSurviveAWriterThatNeverClosed) {
  // A host killed mid-run never closes the database: the rows it saved are
  // still there for the next reader.
  const std::string db_path = path("h.db");
  const std::string r = image(0x33);
  // Held by pointer so that its end can be placed by hand: the reader opens the file and reads the
  // row while the writer is still open, and the delete comes last.
  auto* db = new runner::HistoryDb;
  std::string err;
  ASSERT_TRUE(db->open_for_writing(db_path, err)) << err;
  ASSERT_EQ(db->add(1700000000, 1, bytes(r), r.size()), 1);
  runner::HistoryDb reader;
  ASSERT_TRUE(reader.open_for_reading(db_path, err)) << err;
  runner::HistoryRow row;
  ASSERT_TRUE(reader.last(row, err)) << err;
  EXPECT_EQ(row.record, r);
  delete db;
}

using CacheTest = TempDir;

TEST_F(CacheTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const std::string p = path("c.bin");
  const std::string a = image(0xaa), b = image(0xbb, 100);
  std::string err;
  ASSERT_TRUE(runner::write_file_atomic(p, bytes(a), a.size(), err)) << err;
  EXPECT_EQ(slurp(p), a);
  // The second image is shorter, 100 bytes after 1712. Writing over the old file in place would
  // leave 1612 bytes of the first behind.
  ASSERT_TRUE(runner::write_file_atomic(p, bytes(b), b.size(), err)) << err;
  EXPECT_EQ(slurp(p), b);
  EXPECT_EQ(files(), (std::vector<std::string>{"c.bin"}));
}

TEST_F(CacheTest, AFailedWriteKeepsTheOldImage) {
  const std::string a = image(0xaa);
  std::string err;
  // The target is a folder: rename cannot replace it.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  // Writing can succeed here and only the final replacement fails, so the listing below also
  // checks that no temporary file stays behind.
  EXPECT_FALSE(runner::write_file_atomic(path("sub"), bytes(a), a.size(), err));
  EXPECT_NE(err.find("cannot replace cache"), std::string::npos) << err;
  EXPECT_EQ(files(), (std::vector<std::string>{"sub"}));
  // The folder itself is absent, so this fails before there is anything to rename, and the message
  // is a different one.
  EXPECT_FALSE(runner::write_file_atomic(path("none/c.bin"), bytes(a), a.size(), err));
  EXPECT_NE(err.find("cannot write cache"), std::string::npos) << err;
  rmdir(path("sub").c_str());
}

TEST_F(CacheTest, ReadingTellsMissingShortLongAndUnreadable) {
  struct Case {
    std::string name;
    std::size_t size;  // bytes written; npos: do not create
    runner::CacheRead result;
    std::size_t bytes_read;
  };
  const std::size_t none = std::string::npos;
  const std::vector<Case> cases = {
      {"missing.bin", none, runner::CacheRead::Missing, 0},
      {"empty.bin", 0, runner::CacheRead::Read, 0},
      {"short.bin", 1711, runner::CacheRead::Read, 1711},
      {"exact.bin", 1712, runner::CacheRead::Read, 1712},
      // Only one byte past the limit is read: enough to tell "too long".
      {"long.bin", 100000, runner::CacheRead::Read, 1713},
  };
  for (const auto& c : cases) {
    const std::string p = path(c.name);
    if (c.size != none) std::ofstream(p, std::ios::binary) << image(0x5a, c.size);
    std::string got, err;
    // Starts at -1, which no file size can equal, so the call must have set it.
    long long size = -1;
    EXPECT_EQ(runner::read_cache_file(p, 1712, got, size, err), c.result) << c.name;
    EXPECT_EQ(got.size(), c.bytes_read) << c.name;
    if (c.size != none) {
      // size is the real length while got is cut at the limit plus one: for long.bin 100000
      // against 1712 + 1 = 1713. A caller can refuse the file and still name its true size.
      EXPECT_EQ(size, static_cast<long long>(c.size)) << c.name;
      EXPECT_EQ(got, image(0x5a, c.size).substr(0, c.bytes_read)) << c.name;
    }
  }
  std::string got, err;
  long long size = 0;
  // The folder exists, so the result is Failed and not Missing.
  EXPECT_EQ(runner::read_cache_file(dir, 1712, got, size, err), runner::CacheRead::Failed);
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

TEST_F(CacheTest, OnlyARecordImageOrANewFileMayServeAsTheCache) {
  // The three files differ in size: 1712 bytes is accepted, while 1711 and the 15 bytes of
  // history.db are refused.
  std::ofstream(path("exact.bin"), std::ios::binary) << image(0x5a, 1712);
  std::ofstream(path("short.bin"), std::ios::binary) << image(0x5a, 1711);
  std::ofstream(path("history.db"), std::ios::binary) << "SQLite format 3";
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    bool usable;
    const char* says;
  };
  // new.bin does not exist but its folder does, so it can be created. none/c.bin has no folder,
  // and its message says so.
  const std::vector<Case> cases = {
      {path("exact.bin"), true, ""},
      {path("new.bin"), true, ""},
      {path("short.bin"), false, "refusing to use or overwrite"},
      {path("history.db"), false, "refusing to use or overwrite"},
      {path("sub"), false, "refusing to use or overwrite"},
      {path("fifo"), false, "refusing to use or overwrite"},
      {"/dev/null", false, "refusing to use or overwrite"},
      {path("none/c.bin"), false, "cannot create cache"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(runner::check_cache_path(c.path, 1712, err), c.usable) << c.path;
    if (!c.usable) {
      EXPECT_NE(err.find(c.says), std::string::npos) << c.path << ": " << err;
    }
  }
  // Nothing was changed by looking.
  EXPECT_EQ(slurp(path("history.db")), "SQLite format 3");
  unlink(path("fifo").c_str());
  rmdir(path("sub").c_str());
}

TEST_F(CacheTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  // Nobody ever opens this fifo for writing. An ordinary blocking open for reading would wait for
  // a writer and hang the test, so the call must return without one.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  std::string got, err;
  long long size = 0;
  EXPECT_EQ(runner::read_cache_file(path("fifo"), 1712, got, size, err), runner::CacheRead::Failed);
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  unlink(path("fifo").c_str());
}

}  // namespace
