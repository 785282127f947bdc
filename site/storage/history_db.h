#pragma once
// The history: one row per saved record in an SQLite database.
//
//   CREATE TABLE history (
//     id        INTEGER PRIMARY KEY AUTOINCREMENT,  -- row number, from 1
//     time      TEXT    NOT NULL,  -- local time of saving, "YYYY-MM-DD HH:MM:SS"
//     unix_time INTEGER NOT NULL,  -- the same instant, seconds since 1970 (UTC)
//     data_id   INTEGER NOT NULL,  -- the device's data id
//     record    BLOB    NOT NULL   -- the record image as saved
//   );
//
//   CREATE INDEX history_unix_time ON history(unix_time);  -- retention, time ranges
//
// A database is taken for writing only when it passes SQLite's quick check
// and holds nothing but this table (with its index and SQLite's own
// sqlite_sequence); it is then marked with this project's application id.
// Anything else is refused before a byte of it is written.
//
// While a host writes, the database runs in WAL mode with full syncs: a
// transaction that has committed survives the host being killed (and a
// power cut); a writer that closes cleanly puts it back in rollback mode.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct sqlite3;

namespace site {

struct HistoryRow {
  long long id = 0;
  std::string time;
  long long unix_time = 0;
  long long data_id = 0;
  std::string record;  // bytes
};

class HistoryDb {
 public:
  HistoryDb() = default;
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  // Opens (and for writing, creates) the database. A file that is not an
  // SQLite database, or whose history table has other columns, is refused
  // and left untouched.
  bool open_for_writing(const std::string& path, std::string& err);
  bool open_for_reading(const std::string& path, std::string& err);
  void close();
  bool is_open() const { return db_ != nullptr; }

  // Appends one row; returns its id, or -1 with error() set.
  long long add(std::time_t when, long long data_id, const unsigned char* data, std::size_t n);

  // Appends rows in one transaction: all of them (ids gets their ids) or,
  // with error() set, none.
  struct NewRow {
    std::time_t when = 0;
    long long data_id = 0;
    std::string record;  // bytes
  };
  bool add_all(const std::vector<NewRow>& rows, std::vector<long long>& ids);

  // Deletes up to limit rows saved before cutoff (unix time); the number
  // deleted, or -1 with error() set.
  long long delete_before(long long cutoff, int limit);

  // How long a statement waits for another connection's lock.
  void set_busy_timeout(int ms);
  // The connection, for callers that need SQLite itself (tests).
  sqlite3* handle() const { return db_; }

  // Row by id; false (err empty) when there is none, false with err on failure.
  bool row(long long id, HistoryRow& out, std::string& err) const;
  // The row with the highest id.
  bool last(HistoryRow& out, std::string& err) const;
  // Every row without its record (record holds nothing; size in record_size).
  struct Summary {
    long long id;
    std::string time;
    long long data_id;
    long long record_size;
  };
  bool list(std::vector<Summary>& out, std::string& err) const;

  // Rows of one data id saved from `from` to `to` (unix times, both
  // included) with an id above after_id, by id, at most limit of them.
  // Searches the time index (history_unix_time) for the range.
  bool rows_between(long long data_id, long long from, long long to, long long after_id, int limit,
                    std::vector<HistoryRow>& out, std::string& err) const;
  // Its statement, bound in this order: from, to, data_id, after_id, limit.
  static const char kRowsBetweenSql[];

  const std::string& error() const { return error_; }

 private:
  bool open(const std::string& path, bool write, std::string& err);
  static bool inspect(const std::string& path, bool write, std::string& err);
  bool fetch(const char* sql, long long id, HistoryRow& out, std::string& err) const;

  sqlite3* db_ = nullptr;
  bool writer_ = false;
  std::string path_;
  std::string error_;
};

// The application id this project's history databases carry ("NRVH").
constexpr int kHistoryApplicationId = 0x4e525648;

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string local_time_text(std::time_t t);
// The same into out, keeping its storage.
void local_time_text(std::time_t t, std::string& out);

}  // namespace site
