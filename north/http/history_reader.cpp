#include "north/http/history_reader.h"

namespace north::http {

bool HistoryReader::read(long long data_id, long long from, long long to, long long after_id,
                         int limit, std::vector<site::HistoryRow>& out, bool& more,
                         std::string& err) {
  std::lock_guard<std::mutex> l(mu_);
  more = false;
  if (!db_.is_open()) {
    if (!db_.open_for_reading(path_, err)) return false;
    // The writer holds its lock only while it commits.
    db_.set_busy_timeout(2000);
  }
  if (!db_.rows_between(data_id, from, to, after_id, limit + 1, out, err)) {
    db_.close();  // opened again on the next request
    return false;
  }
  if (out.size() > static_cast<std::size_t>(limit)) {
    out.resize(static_cast<std::size_t>(limit));
    more = true;
  }
  return true;
}

}  // namespace north::http
