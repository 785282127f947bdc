#include "site/storage/history_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/log_text.h"

namespace site {

namespace {

const char kCreate[] =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time TEXT NOT NULL,"
    " unix_time INTEGER NOT NULL,"
    " data_id INTEGER NOT NULL,"
    " record BLOB NOT NULL)";

// Statement that finalizes itself.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// SQLite's message, on one line: it may quote names from the file itself
// (a damaged schema), whose bytes can be anything.
std::string db_error(sqlite3* db) {
  return db ? norv::log_line_text(sqlite3_errmsg(db)) : std::string("out of memory");
}

}  // namespace

std::string local_time_text(std::time_t t) {
  std::string out;
  local_time_text(t, out);
  return out;
}

void local_time_text(std::time_t t, std::string& out) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  out.assign(buf, n);
}

HistoryDb::~HistoryDb() { close(); }

void HistoryDb::close() {
  if (!db_) return;
  // Back to a plain journal when the writer leaves, so readers of a
  // finished history find one file and leave no WAL files behind. Fails
  // harmlessly while another connection still has the database open.
  if (writer_) sqlite3_exec(db_, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  writer_ = false;
}

bool HistoryDb::open_for_writing(const std::string& path, std::string& err) {
  return open(path, true, err);
}

bool HistoryDb::open_for_reading(const std::string& path, std::string& err) {
  return open(path, false, err);
}

namespace {

const char kIndex[] = "CREATE INDEX IF NOT EXISTS history_unix_time ON history(unix_time)";

// The reason a statement could not read the database, in words.
std::string read_failure(int rc, sqlite3* db) {
  if (rc == SQLITE_NOTADB) return "not an SQLite database";
  if (rc == SQLITE_CORRUPT) return "damaged (" + db_error(db) + "); refusing to use it";
  return db_error(db);
}

// Runs sql and collects the first column of every row as text.
bool column_texts(sqlite3* db, const char* sql, std::vector<std::string>& out, int& rc) {
  out.clear();
  Stmt st;
  rc = sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr);
  if (rc != SQLITE_OK) return false;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st.s, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  return rc == SQLITE_DONE;
}

// Whether path is an SQLite file in WAL mode (header bytes 18 and 19 are 2)
// and has no WAL file.
bool wal_mode_without_wal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[20] = {};
  if (!in.read(head, sizeof head)) return false;
  if (std::memcmp(head, "SQLite format 3", 16) != 0 || head[18] != 2 || head[19] != 2)
    return false;
  struct stat st{};
  return ::stat((path + "-wal").c_str(), &st) != 0 && errno == ENOENT;
}

// path as the path part of an SQLite file: URI.
std::string uri_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool HistoryDb::inspect(const std::string& path, bool write, std::string& err) {
  // A new (or empty) file has nothing to look at yet.
  struct stat st{};
  if (write && (::stat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)))
    return true;
  // A database in WAL mode with no WAL file beside it has everything in the
  // file itself: it is read as immutable, which creates no WAL or
  // shared-memory file next to another program's database.
  std::string target = path;
  int flags = SQLITE_OPEN_READONLY;
  if (wal_mode_without_wal(path)) {
    target = "file:" + uri_path(path) + "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    err = "cannot open history " + path + ": " + db_error(db);
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  const auto fail = [&](const std::string& what) {
    err = "history " + path + ": " + what;
    sqlite3_close_v2(db);
    return false;
  };
  std::vector<std::string> rows;
  if (!column_texts(db, "PRAGMA application_id", rows, rc)) return fail(read_failure(rc, db));
  const long long app = rows.empty() ? 0 : std::atoll(rows[0].c_str());
  if (app != 0 && app != kHistoryApplicationId)
    return fail("belongs to another program (application id " + std::to_string(app) +
                "); refusing to use it");
  if (write) {
    // Only this project's objects: another program's database is refused
    // even when it happens to have a table called history.
    if (!column_texts(db,
                      "SELECT type || ' ' || name FROM sqlite_master WHERE NOT ("
                      "(type = 'table' AND name IN ('history', 'sqlite_sequence')) OR "
                      "(type = 'index' AND name = 'history_unix_time')) ORDER BY name",
                      rows, rc))
      return fail(read_failure(rc, db));
    if (!rows.empty()) {
      std::string names;
      for (std::size_t i = 0; i < rows.size() && i < 3; ++i) names += (i ? ", " : "") + rows[i];
      if (rows.size() > 3) names += ", ...";
      return fail("holds objects of another program (" + names +
                  "); not a record history, refusing to use it");
    }
  }
  if (!column_texts(db, "SELECT name FROM pragma_table_info('history') ORDER BY cid", rows, rc))
    return fail(read_failure(rc, db));
  const std::vector<std::string> expected{"id", "time", "unix_time", "data_id", "record"};
  if (!rows.empty() && rows != expected) return fail("its history table is not a record history");
  if (rows.empty() && !write) return fail("no history table");
  if (write) {
    // Rows appended to a damaged file would be lost with it.
    if (!column_texts(db, "PRAGMA quick_check", rows, rc)) return fail(read_failure(rc, db));
    if (rows.empty() || rows[0] != "ok")
      return fail("damaged (quick_check: " +
                  (rows.empty() ? std::string("no result") : norv::log_line_text(rows[0])) +
                  "); refusing to use it");
  }
  sqlite3_close_v2(db);
  return true;
}

bool HistoryDb::open(const std::string& path, bool write, std::string& err) {
  close();
  // Looked at through a read-only connection first: a foreign or damaged
  // file is refused before anything could write to it (not even a journal
  // recovery or a checkpoint).
  if (!inspect(path, write, err)) return false;
  const int flags = write ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    err = "cannot open history " + path + ": " + db_error(db);
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  if (write) {
    const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; ") +
                              kCreate + "; " + kIndex + "; PRAGMA application_id=" +
                              std::to_string(kHistoryApplicationId);
    char* msg = nullptr;
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      err = "history " + path + ": " + (msg ? std::string(msg) : db_error(db));
      sqlite3_free(msg);
      sqlite3_close_v2(db);
      return false;
    }
  }
  db_ = db;
  path_ = path;
  writer_ = write;
  return true;
}

void HistoryDb::set_busy_timeout(int ms) {
  if (db_) sqlite3_busy_timeout(db_, ms);
}

bool HistoryDb::add_all(const std::vector<NewRow>& rows, std::vector<long long>& ids) {
  ids.clear();
  if (!db_) {
    error_ = "history is not open";
    return false;
  }
  char* msg = nullptr;
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, &msg) != SQLITE_OK) {
    error_ = "cannot save history to " + path_ + ": " + (msg ? std::string(msg) : db_error(db_));
    sqlite3_free(msg);
    return false;
  }
  for (const NewRow& r : rows) {
    const long long id = add(r.when, r.data_id,
                             reinterpret_cast<const unsigned char*>(r.record.data()),
                             r.record.size());
    if (id < 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      ids.clear();
      return false;
    }
    ids.push_back(id);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &msg) != SQLITE_OK) {
    error_ = "cannot save history to " + path_ + ": " + (msg ? std::string(msg) : db_error(db_));
    sqlite3_free(msg);
    // A failed COMMIT may leave the transaction open; nothing of it stays.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    ids.clear();
    return false;
  }
  return true;
}

long long HistoryDb::delete_before(long long cutoff, int limit) {
  if (!db_) {
    error_ = "history is not open";
    return -1;
  }
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "DELETE FROM history WHERE id IN (SELECT id FROM history WHERE "
                         "unix_time < ? ORDER BY unix_time LIMIT ?)",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    error_ = "history " + path_ + ": " + db_error(db_);
    return -1;
  }
  sqlite3_bind_int64(st.s, 1, cutoff);
  sqlite3_bind_int(st.s, 2, limit);
  if (sqlite3_step(st.s) != SQLITE_DONE) {
    error_ = "cannot delete old history rows in " + path_ + ": " + db_error(db_);
    return -1;
  }
  return sqlite3_changes(db_);
}

long long HistoryDb::add(std::time_t when, long long data_id, const unsigned char* data,
                         std::size_t n) {
  if (!db_) {
    error_ = "history is not open";
    return -1;
  }
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO history(time, unix_time, data_id, record) VALUES(?,?,?,?)",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    error_ = "history " + path_ + ": " + db_error(db_);
    return -1;
  }
  const std::string t = local_time_text(when);
  sqlite3_bind_text(st.s, 1, t.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.s, 2, static_cast<sqlite3_int64>(when));
  sqlite3_bind_int64(st.s, 3, data_id);
  // A zero-length blob must still be a blob, not NULL.
  static const unsigned char empty = 0;
  sqlite3_bind_blob(st.s, 4, n ? data : &empty, static_cast<int>(n), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) {
    error_ = "cannot save history to " + path_ + ": " + db_error(db_);
    return -1;
  }
  return sqlite3_last_insert_rowid(db_);
}

bool HistoryDb::fetch(const char* sql, long long id, HistoryRow& out, std::string& err) const {
  err.clear();
  if (!db_) {
    err = "history is not open";
    return false;
  }
  Stmt st;
  if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK) {
    err = "history " + path_ + ": " + db_error(db_);
    return false;
  }
  if (id >= 0) sqlite3_bind_int64(st.s, 1, id);
  const int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) {
    err = "history " + path_ + ": " + db_error(db_);
    return false;
  }
  HistoryRow r;
  r.id = sqlite3_column_int64(st.s, 0);
  const unsigned char* t = sqlite3_column_text(st.s, 1);
  r.time = t ? reinterpret_cast<const char*>(t) : "";
  r.unix_time = sqlite3_column_int64(st.s, 2);
  r.data_id = sqlite3_column_int64(st.s, 3);
  const void* blob = sqlite3_column_blob(st.s, 4);
  const int len = sqlite3_column_bytes(st.s, 4);
  if (blob && len > 0) r.record.assign(static_cast<const char*>(blob), static_cast<std::size_t>(len));
  out = r;
  return true;
}

bool HistoryDb::row(long long id, HistoryRow& out, std::string& err) const {
  return fetch("SELECT id, time, unix_time, data_id, record FROM history WHERE id = ?", id, out,
               err);
}

bool HistoryDb::last(HistoryRow& out, std::string& err) const {
  return fetch("SELECT id, time, unix_time, data_id, record FROM history ORDER BY id DESC LIMIT 1",
               -1, out, err);
}

bool HistoryDb::list(std::vector<Summary>& out, std::string& err) const {
  err.clear();
  out.clear();
  if (!db_) {
    err = "history is not open";
    return false;
  }
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT id, time, data_id, length(record) FROM history ORDER BY id",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    err = "history " + path_ + ": " + db_error(db_);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st.s, 1);
    out.push_back({sqlite3_column_int64(st.s, 0), t ? reinterpret_cast<const char*>(t) : "",
                   sqlite3_column_int64(st.s, 2), sqlite3_column_int64(st.s, 3)});
  }
  if (rc != SQLITE_DONE) {
    err = "history " + path_ + ": " + db_error(db_);
    return false;
  }
  return true;
}

// "+id" keeps the row id out of the choice of index: with "id > ?" alone
// SQLite walks the table by row id from the page's start (the whole table
// for the first page) instead of the time index's range.
const char HistoryDb::kRowsBetweenSql[] =
    "SELECT id, time, unix_time, data_id, record FROM history WHERE "
    "unix_time >= ? AND unix_time <= ? AND data_id = ? AND +id > ? "
    "ORDER BY id LIMIT ?";

bool HistoryDb::rows_between(long long data_id, long long from, long long to, long long after_id,
                             int limit, std::vector<HistoryRow>& out, std::string& err) const {
  err.clear();
  out.clear();
  if (!db_) {
    err = "history is not open";
    return false;
  }
  Stmt st;
  if (sqlite3_prepare_v2(db_, kRowsBetweenSql, -1, &st.s, nullptr) != SQLITE_OK) {
    err = "history " + path_ + ": " + db_error(db_);
    return false;
  }
  sqlite3_bind_int64(st.s, 1, from);
  sqlite3_bind_int64(st.s, 2, to);
  sqlite3_bind_int64(st.s, 3, data_id);
  sqlite3_bind_int64(st.s, 4, after_id);
  sqlite3_bind_int(st.s, 5, limit);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    HistoryRow r;
    r.id = sqlite3_column_int64(st.s, 0);
    const unsigned char* t = sqlite3_column_text(st.s, 1);
    r.time = t ? reinterpret_cast<const char*>(t) : "";
    r.unix_time = sqlite3_column_int64(st.s, 2);
    r.data_id = sqlite3_column_int64(st.s, 3);
    const void* blob = sqlite3_column_blob(st.s, 4);
    const int len = sqlite3_column_bytes(st.s, 4);
    if (blob && len > 0) r.record.assign(static_cast<const char*>(blob), static_cast<std::size_t>(len));
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) {
    err = "history " + path_ + ": " + db_error(db_);
    out.clear();
    return false;
  }
  return true;
}

}  // namespace site
