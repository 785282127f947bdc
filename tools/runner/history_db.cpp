/*
 * Keeps records as rows of an SQLite table and reads them back singly or as a summary list. An
 * open must succeed before the other calls, which otherwise report that the history is not open.
 * Both kinds of open share one routine that checks the table's columns before the object takes
 * over the connection. Each call prepares its own statement, finalized on every way out. add
 * leaves its error text in error_, while the readers hand theirs back through err.
 */
#include "tools/runner/history_db.h"

#include <sqlite3.h>

namespace runner {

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
  // Finalizing a null statement does nothing, so a failed prepare needs no special case.
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// The handle is null when SQLite could not allocate it. The text is copied, since SQLite may
// overwrite its own on a later call.
std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

}  // namespace

std::string local_time_text(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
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

// Closes the current database first, so a failed open leaves the object closed; db_, path_ and
// writer_ are set once nothing can fail.
bool HistoryDb::open(const std::string& path, bool write, std::string& err) {
  close();
  const int flags = write ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    err = "cannot open history " + path + ": " + db_error(db);
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, 2000);
  const auto fail = [&](const std::string& what) {
    err = "history " + path + ": " + what;
    // info may still be unfinalized here; close_v2 accepts that and frees the connection when info
    // goes, where plain sqlite3_close would refuse.
    sqlite3_close_v2(db);
    return false;
  };
  // Look at the existing table first: a foreign file is refused before
  // anything is written to it.
  Stmt info;
  rc = sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('history') ORDER BY cid", -1,
                          &info.s, nullptr);
  if (rc != SQLITE_OK) return fail(rc == SQLITE_NOTADB ? "not an SQLite database" : db_error(db));
  std::vector<std::string> cols;
  while ((rc = sqlite3_step(info.s)) == SQLITE_ROW)
    cols.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info.s, 0)));
  if (rc != SQLITE_DONE) return fail(rc == SQLITE_NOTADB ? "not an SQLite database" : db_error(db));
  const std::vector<std::string> expected{"id", "time", "unix_time", "data_id", "record"};
  // Names and order must match exactly, so a table with one extra column is refused too.
  if (!cols.empty() && cols != expected) return fail("its history table is not a record history");
  if (cols.empty() && !write) return fail("no history table");
  if (write) {
    char* msg = nullptr;
    // The chain stops at the first failure, so msg holds at most one text to free.
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &msg) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, &msg) != SQLITE_OK ||
        sqlite3_exec(db, kCreate, nullptr, nullptr, &msg) != SQLITE_OK) {
      const std::string m = msg ? msg : db_error(db);
      sqlite3_free(msg);
      return fail(m);
    }
  }
  db_ = db;
  path_ = path;
  writer_ = write;
  return true;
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

// False with an empty err means no such row; false with err set means a failure. A negative id
// binds nothing: last passes -1 for SQL without a parameter, while row(-1) leaves its parameter
// NULL, which matches no id.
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
  // out is assigned last, so it stays untouched whenever fetch returns false.
  HistoryRow r;
  r.id = sqlite3_column_int64(st.s, 0);
  const unsigned char* t = sqlite3_column_text(st.s, 1);
  r.time = t ? reinterpret_cast<const char*>(t) : "";
  r.unix_time = sqlite3_column_int64(st.s, 2);
  r.data_id = sqlite3_column_int64(st.s, 3);
  // SQLite returns a null pointer for a zero-length blob, so such a row gives an empty record.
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
  // length(record) counts a blob's bytes, so the list gives sizes without copying out the records
  // themselves.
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
  // The loop also ends on an error; out then keeps the rows read before it.
  if (rc != SQLITE_DONE) {
    err = "history " + path_ + ": " + db_error(db_);
    return false;
  }
  return true;
}

}  // namespace runner
