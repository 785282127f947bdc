// GET /api/devices/NAME/history: a time series of chosen record fields
// from the site's history file, in pages of at most the site file's
// "max_history_rows" rows; GET /api/fields: the fields one may choose.
#include <chrono>
#include <ctime>
#include <set>

#include "north/http/api.h"
#include "north/http/history_fields.h"
#include "north/http/history_reader.h"
#include "north/http/reply.h"
#include "north/http/time_param.h"
#include "common/json_out.h"

namespace north::http {

namespace {

constexpr const char* kDefaultFields = "dcDist.dc_v,dcDist.dc_i";
constexpr long long kDefaultSpan = 3600;  // seconds before "to" when "from" is not given
constexpr std::size_t kMaxFields = 64;

std::string iso_of(long long t) {
  return norv::iso_local_time(norv::WallClock::time_point(std::chrono::seconds(t)));
}

// Parses digits only, so signs, blanks and an empty string are refused, and out keeps its old
// value on failure. The cap of 18 digits comes before the loop because v then stays below 10^18
// and the multiplication cannot overflow a long long. Leading zeros pass: "007" gives 7.
bool whole_number(const std::string& s, long long lo, long long hi, long long& out) {
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Checks the device, the parameter names, the times, the limit, the row id and the fields in that
// order, and the first failure is the reply. The database comes last, so a malformed request costs
// no query.
void history(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  site::DeviceView d;
  if (!find_device(ctx, req, res, d)) return;
  static const std::set<std::string> known{"from", "to", "fields", "limit", "after"};
  for (const auto& p : req.params)
    if (!known.count(p.first))
      return reply_error(res, 400,
                         "unknown parameter \"" + p.first + "\" (known: from, to, fields, limit, after)");
  // get_param_value() returns the first of several values, so a repeated parameter would otherwise
  // lose the rest silently.
  for (const std::string& k : known)
    if (req.get_param_value_count(k.c_str()) > 1)
      return reply_error(res, 400, "parameter \"" + k + "\" is given more than once");

  const int max_rows = ctx.site.http.max_history_rows;
  long long to = static_cast<long long>(std::time(nullptr)), from = 0;
  if (req.has_param("to") && !parse_time_param(req.get_param_value("to"), to))
    return reply_error(res, 400, "bad time range: \"to\" is not a time from 1970 to 2199 (seconds since 1970 or ISO 8601): \"" +
                                     req.get_param_value("to") + "\"");
  // Set after "to" is parsed, so a request with only "to" gets the hour before that time: to=10000
  // gives from=6400. A later page that leaves out both times gets a window moved on to the new
  // current time; from_unix and to_unix in the reply let a client repeat the first window.
  from = to - kDefaultSpan;
  if (req.has_param("from") && !parse_time_param(req.get_param_value("from"), from))
    return reply_error(res, 400, "bad time range: \"from\" is not a time from 1970 to 2199 (seconds since 1970 or ISO 8601): \"" +
                                     req.get_param_value("from") + "\"");
  if (from > to)
    return reply_error(res, 400, "bad time range: \"from\" (" + iso_of(from) + ") is after \"to\" (" +
                                     iso_of(to) + ")");
  long long limit = max_rows;
  if (req.has_param("limit")) {
    const std::string l = req.get_param_value("limit");
    if (!whole_number(l, 1, 1000000000LL, limit))
      return reply_error(res, 400, "\"limit\" must be a whole number of rows 1.." + std::to_string(max_rows) +
                                       ", got \"" + l + "\"");
    if (limit > max_rows)
      return reply_error(res, 400, "too many rows: \"limit\" " + l + " is above this server's " +
                                       std::to_string(max_rows) +
                                       " (ask for fewer and follow \"next_after\")");
  }
  // Rows with ids above this one are returned, so a client passes the next_after of the page
  // before. The digit cap in whole_number() takes effect before the bound of 1 << 62 does.
  long long after = 0;
  if (req.has_param("after") && !whole_number(req.get_param_value("after"), 0, 1LL << 62, after))
    return reply_error(res, 400, "\"after\" must be a row id (a whole number), got \"" +
                                     req.get_param_value("after") + "\"");

  std::vector<FieldPick> picks;
  const std::string list = req.has_param("fields") ? req.get_param_value("fields") : kDefaultFields;
  std::size_t start = 0;
  // The <= makes a trailing comma yield one more, empty path, which is refused. For "a," the size
  // is 2: the first pass takes "a" and sets start to 2, the second finds "" there. For "a,b" the
  // last pass sets start to 4, past the size of 3, and the loop ends.
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const std::string path = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (path.empty()) return reply_error(res, 400, "\"fields\" holds an empty field name");
    FieldPick p;
    std::string err;
    if (!find_field(path, p, err)) return reply_error(res, 400, err);
    picks.push_back(p);
    // Checked after the push: 64 fields pass and the 65th is refused, which bounds the values
    // built per row. A field named twice counts twice.
    if (picks.size() > kMaxFields)
      return reply_error(res, 400, "too many fields (at most " + std::to_string(kMaxFields) + ")");
  }

  if (!ctx.history)
    return reply_error(res, 404, "site " + ctx.state.site_name() +
                                     " keeps no history (the site file has no \"history\")");
  // Rows are kept by data id: a data id two devices share does not tell
  // their rows apart.
  for (const std::string& other : ctx.state.device_names()) {
    site::DeviceView o;
    if (other != d.name && ctx.state.device(other, o) && o.data_id == d.data_id)
      return reply_error(res, 409, "devices " + d.name + " and " + other + " share data id " +
                                       std::to_string(d.data_id) +
                                       ": the history cannot tell their rows apart");
  }
  std::vector<site::HistoryRow> rows;
  bool more = false;
  std::string err;
  // limit is at most max_rows, an int, so the narrowing cast keeps its value. read() asks the
  // database for one row more than this and cuts it off again to learn whether more follow.
  if (!ctx.history->read(d.data_id, from, to, after, static_cast<int>(limit), rows, more, err))
    return reply_error(res, 503, "history not readable: " + err);

  std::string o = "{\"device\":" + norv::json_string(d.name) +
                  ",\"data_id\":" + std::to_string(d.data_id) +
                  ",\"from\":" + norv::json_string(iso_of(from)) + ",\"from_unix\":" + std::to_string(from) +
                  ",\"to\":" + norv::json_string(iso_of(to)) + ",\"to_unix\":" + std::to_string(to) +
                  ",\"limit\":" + std::to_string(limit) + ",\"fields\":[";
  for (std::size_t i = 0; i < picks.size(); ++i) o += (i ? "," : "") + norv::json_string(picks[i].path);
  o += "],\"rows\":[";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const site::HistoryRow& row = rows[r];
    const auto* img = reinterpret_cast<const unsigned char*>(row.record.data());
    o += (r ? "," : "") + std::string("{\"id\":") + std::to_string(row.id) +
         ",\"unix_time\":" + std::to_string(row.unix_time) + ",\"time\":" +
         norv::json_string(iso_of(row.unix_time)) + ",\"values\":[";
    for (std::size_t i = 0; i < picks.size(); ++i)
      o += (i ? "," : "") + field_value_json(img, row.record.size(), picks[i]);
    o += "]}";
  }
  // rows.back() is evaluated only when more is set; a last page gives null. With limit 100 and 101
  // matching rows, read() keeps 100 and the id of the 100th becomes next_after.
  o += "],\"count\":" + std::to_string(rows.size()) + ",\"more\":" + (more ? "true" : "false") +
       ",\"next_after\":" + (more ? std::to_string(rows.back().id) : std::string("null")) + "}";
  reply_json(res, 200, o);
}

}  // namespace

void add_history_routes(Router& r, ServerContext& ctx) {
  // The handler outlives this call, so it captures a pointer to the context, which has to live as
  // long as the routes do.
  ServerContext* c = &ctx;
  r.get(R"(/api/devices/([^/]+)/history)",
        [c](const httplib::Request& req, httplib::Response& res) { history(*c, req, res); });
  r.get("/api/fields", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, fields_json());
  });
}

}  // namespace north::http
