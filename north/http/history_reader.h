#pragma once
// The HTTP server's own read-only connection to the site's history file:
// opened when first needed (and again after a failure), one query at a time.
#include <mutex>
#include <string>
#include <vector>

#include "site/storage/history_db.h"

namespace north::http {

class HistoryReader {
 public:
  explicit HistoryReader(std::string path) : path_(std::move(path)) {}

  // Rows of data_id saved from `from` to `to` (unix seconds, both included)
  // with an id above after_id, oldest first, at most limit; more tells
  // whether further rows follow.
  bool read(long long data_id, long long from, long long to, long long after_id, int limit,
            std::vector<site::HistoryRow>& out, bool& more, std::string& err);

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  site::HistoryDb db_;
};

}  // namespace north::http
