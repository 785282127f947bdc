// The site host's HTTP server against a site state and control desk of the
// test's own, on 127.0.0.1 at a free port, read with cpp-httplib's client:
// every route's answers and errors, the history's paging and bounds, the
// live stream and its clean end, the remote controls' refusals (nothing
// reaches the desk without the token), and a port that is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include "north/http/auth.h"
#include "north/http/http_server.h"
#include "north/http/time_param.h"
#include "site/storage/history_db.h"
#include "record/record_fields.h"

namespace {

using north::http::HttpServer;
using Clock = std::chrono::system_clock;

// The control tests also build near misses from this, one with a character added and one with the
// first character dropped, so the server must compare the whole text.
const char kToken[] = "0123456789abcdef-token";

// Text that is not JSON is recorded as a failure but does not end the test. The caller then gets
// whatever was read, possibly null, and its own checks go on from there.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << err << "\n" << text;
  return v;
}

// Looks the path up in the record's own field table, so the tests hold no offsets of their own. An
// unknown path fails the test without stopping it, and the returned 0 makes the caller write at
// the start of the record.
std::size_t offset_of(const std::string& path) {
  for (const norv::RecordField& f : norv::record_fields())
    if (f.path() == path) return f.offset;
  ADD_FAILURE() << "no field " << path;
  return 0;
}

// Writes the float's four bytes as they lie in memory, with no regard to alignment. The field's
// kind is not checked, so the path must name a four-byte float.
void put_f32(std::array<unsigned char, kNorvRecordSize>& rec, const std::string& path, float v) {
  std::memcpy(rec.data() + offset_of(path), &v, 4);
}

// Everything but the two given fields stays zero, and the history tests lean on that: round_time
// reads as null and dcDist.m[1] as 0. The string holds zero bytes, so its size() must be used and
// never a C-string length.
std::string image(float dc_v, float dc_i) {
  std::array<unsigned char, kNorvRecordSize> rec{};
  put_f32(rec, "dcDist.dc_v", dc_v);
  put_f32(rec, "dcDist.dc_i", dc_i);
  return std::string(reinterpret_cast<const char*>(rec.data()), rec.size());
}

// A driving thread for the desk: every control asked for is recorded and
// answered "done", result 0, output 7, acknowledged.
class FakeLines {
 public:
  explicit FakeLines(site::ControlDesk& desk) : desk_(desk), t_([this] { run(); }) {}
  // The thread sees the flag after its current round, within about 5 ms when idle, and the join
  // keeps it from touching the desk afterwards. In the tests this object is a local, so it is gone
  // before TearDown drops the server.
  ~FakeLines() {
    stop_ = true;
    t_.join();
  }
  // Returns a copy made under the lock, because the thread may be appending at the same moment.
  std::vector<site::ControlAsk> asked() {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }

 private:
  void run() {
    while (!stop_) {
      if (desk_.has_waiting()) {
        for (auto& job : desk_.take_waiting()) {
          // A job that begin() declines is neither recorded nor answered, so asked() holds just
          // the controls that were really started.
          if (!desk_.begin(job)) continue;
          {
            // The ask is recorded before finish() is called, so a test that has received its
            // "done" answer can count on finding the ask in asked(). The lock covers the append
            // alone.
            std::lock_guard<std::mutex> l(mu_);
            asked_.push_back(job->ask);
          }
          job->outcome.status = site::ControlStatus::Done;
          job->outcome.result = 0;
          job->outcome.has_output = true;
          job->outcome.output = 7;
          job->outcome.acknowledged = true;
          // Called last, once every part of the outcome is filled in, since the outcome belongs to
          // the waiting side from here on.
          desk_.finish(job);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  site::ControlDesk& desk_;
  std::mutex mu_;
  std::vector<site::ControlAsk> asked_;
  std::atomic<bool> stop_{false};
  // Declared last on purpose of order: members are built in declaration order, and run() uses the
  // desk, the mutex, the list and the stop flag as soon as the thread exists.
  std::thread t_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // Prepares the state, the history file and the settings but starts no server, so that a test can
  // still change cfg_ or state_ before it calls start().
  void SetUp() override {
    // mkdtemp writes the real name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/norv_http_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Taken once, so the rows' times and the ranges the tests ask for are counted from the same
    // second however long a test runs.
    now_ = static_cast<long long>(std::time(nullptr));

    site::DeviceView a;
    a.name = "u1";
    a.line = "bus";
    a.address = 1;
    a.data_id = 11;
    a.device_type = "norv_538";
    a.health.name = "u1";
    a.health.line = "bus";
    a.health.state = site::HealthState::Answering;
    a.health.rounds = 3;
    a.has_record = true;
    a.record_time = Clock::now();
    a.round = 3;
    // Both values are exact in binary floating point (53.5 and 231.25), so they come back through
    // JSON unchanged.
    put_f32(a.record, "dcDist.dc_v", 53.5f);
    put_f32(a.record, "acChannel[1].b", 231.25f);
    site::ActiveAlarm al;
    al.key = "p40_44_0";
    al.signal_id = "401001";
    al.number = 2;
    al.level = 3;
    al.value = "1";
    al.name = "交流输入1停电";
    al.english = "AC input 1 power failure";
    al.since = Clock::now() - std::chrono::seconds(30);
    a.alarms.push_back(al);
    // u2 is given no record, health state or alarms: it stands for a device that has not been read
    // yet, and the tests expect its record to be null and stale.
    site::DeviceView b;
    b.name = "u2";
    b.line = "bus";
    b.address = 2;
    b.data_id = 12;
    b.device_type = "norv_538";
    b.health.name = "u2";
    state_.reset("test-site", 15, {a, b});

    // History: u1 (data id 11) every 10 s from now-100, u2 once.
    ASSERT_TRUE(db_.open_for_writing(dir_ + "/h.db", err_)) << err_;
    for (int k = 0; k < 10; ++k) {
      // The voltage tells the rows apart: row k holds 48 + k, so k = 0 is 48 V at now-100 and k =
      // 9 is 57 V at now-10.
      const std::string img = image(48.0f + static_cast<float>(k), 10.0f);
      ASSERT_GT(db_.add(now_ - 100 + 10 * k, 11, reinterpret_cast<const unsigned char*>(img.data()), img.size()), 0);
    }
    const std::string other = image(99.0f, 1.0f);
    // This falls in the same second as u1's row k = 5 (-100 + 50 = -50), so only the data id can
    // keep the two devices' rows apart.
    ASSERT_GT(db_.add(now_ - 50, 12, reinterpret_cast<const unsigned char*>(other.data()), other.size()), 0);

    cfg_.name = "test-site";
    cfg_.history = dir_ + "/h.db";
    cfg_.http.enabled = true;
    // Port 0 lets the system choose a free port; the tests learn the real one from port() after
    // the start.
    cfg_.http.port = 0;
    // Less than u1's ten rows, so a full read needs paging, and limit=5 is already one too many.
    cfg_.http.max_history_rows = 4;
    // Two readers fill the server's stream places, and a third request shows the refusal.
    cfg_.http.max_streams = 2;
    cfg_.http.control_timeout = 20;
  }
  void TearDown() override {
    // The server goes first, while the state, the desk and the history file it was set up with are
    // still there.
    server_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  // Changes to cfg_ have to be made before this call. A failed ASSERT in here leaves only this
  // helper, not the test that called it, so the test's own checks run on after it.
  void start() {
    server_ = std::make_unique<HttpServer>(cfg_, state_, desk_);
    std::string err;
    ASSERT_TRUE(server_->start(err)) << err;
    ASSERT_GT(server_->port(), 0);
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(30, 0);
    c.set_connection_timeout(10, 0);
    return c;
  }
  // GET path: status and parsed body (which every answer has in JSON).
  std::pair<int, Json::Value> get(const std::string& path) {
    auto c = client();
    auto r = c.Get(path.c_str());
    // With no answer there is nothing to read a status from. Returning 0 and a null body lets the
    // caller's status check fail in the ordinary way instead of reading through an empty result.
    if (!r) {
      ADD_FAILURE() << "GET " << path << ": no answer";
      return {0, Json::Value()};
    }
    // Checked on every call, errors included, so each test that uses get() also proves the answer
    // was sent as JSON. The whole body is awaited, which is why the event routes are read this way
    // only where a refusal is expected.
    EXPECT_NE(r->get_header_value("Content-Type").find("application/json"), std::string::npos) << path;
    return {r->status, parse(r->body)};
  }
  std::pair<int, Json::Value> post_control(const std::string& device, const std::string& body,
                                           const std::string& auth) {
    auto c = client();
    httplib::Headers h;
    // An empty auth sends no Authorization header at all, which is a different case from a header
    // with an empty value.
    if (!auth.empty()) h.emplace("Authorization", auth);
    auto r = c.Post(("/api/devices/" + device + "/control").c_str(), h, body, "application/json");
    if (!r) {
      ADD_FAILURE() << "POST control: no answer";
      return {0, Json::Value()};
    }
    return {r->status, parse(r->body)};
  }
  // Must come before start(). Without it the settings keep their defaults, which the test for
  // switched-off controls relies on.
  void enable_controls() {
    cfg_.http.controls = true;
    cfg_.http.token = kToken;
  }

  std::string dir_, err_;
  long long now_ = 0;
  site::HistoryDb db_;
  site::SiteState state_;
  site::ControlDesk desk_;
  site::SiteConfig cfg_;
  // Declared after the state, the desk and the settings, so it is also destroyed before them.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, SiteDevicesRecordAndAlarms) {
  start();
  auto [st, s] = get("/api/site");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(s["site"].asString(), "test-site");
  ASSERT_EQ(s["devices"].size(), 2u);
  EXPECT_EQ(s["devices"][0]["name"].asString(), "u1");
  EXPECT_EQ(s["devices"][0]["health"]["state"].asString(), "answering");
  EXPECT_EQ(s["devices"][0]["active_alarms"].asInt(), 1);
  EXPECT_FALSE(s["devices"][0]["stale"].asBool());
  EXPECT_TRUE(s["devices"][1]["stale"].asBool());  // no record yet

  auto [sd, list] = get("/api/devices");
  ASSERT_EQ(sd, 200);
  ASSERT_TRUE(list.isArray());
  EXPECT_EQ(list[1]["name"].asString(), "u2");

  auto [s1, one] = get("/api/devices/u1");
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(one["data_id"].asInt(), 11);

  auto [sr, rec] = get("/api/devices/u1/record");
  ASSERT_EQ(sr, 200);
  EXPECT_EQ(rec["device"].asString(), "u1");
  EXPECT_FLOAT_EQ(rec["record"]["dcDist"]["dc_v"].asFloat(), 53.5f);
  // The table's flat path "acChannel[1].b" becomes nested JSON: an array under acChannel, with the
  // object at index 1 holding b.
  EXPECT_FLOAT_EQ(rec["record"]["acChannel"][1]["b"].asFloat(), 231.25f);
  EXPECT_GE(rec["age"].asDouble(), 0.0);
  EXPECT_FALSE(rec["stale"].asBool());
  auto [sr2, rec2] = get("/api/devices/u2/record");
  // A known device without a record is not an error: the answer is 200 with null for the record
  // and its age, unlike the 404 for an unknown name.
  ASSERT_EQ(sr2, 200);
  EXPECT_TRUE(rec2["record"].isNull());
  EXPECT_TRUE(rec2["age"].isNull());
  EXPECT_TRUE(rec2["stale"].asBool());

  auto [sa, al] = get("/api/devices/u1/alarms");
  ASSERT_EQ(sa, 200);
  ASSERT_EQ(al["alarms"].size(), 1u);
  const Json::Value& a = al["alarms"][0];
  EXPECT_EQ(a["key"].asString(), "p40_44_0");
  EXPECT_EQ(a["signal_id"].asString(), "401001");
  EXPECT_EQ(a["number"].asInt(), 2);
  EXPECT_EQ(a["level"].asInt(), 3);
  EXPECT_EQ(a["name"].asString(), "交流输入1停电");
  EXPECT_EQ(a["english"].asString(), "AC input 1 power failure");
  EXPECT_FALSE(a["since"].asString().empty());
}

TEST_F(HttpServerTest, UnknownDevicePathAndWrongMethod) {
  start();
  // The last path names the device in the query, so a stream for an unknown device must be refused
  // with a JSON error before any streaming begins.
  for (const char* p : {"/api/devices/nobody", "/api/devices/nobody/record", "/api/devices/nobody/alarms",
                        "/api/devices/nobody/history", "/api/events?device=nobody"}) {
    auto [st, v] = get(p);
    EXPECT_EQ(st, 404) << p;
    EXPECT_NE(v["error"].asString().find("no device \"nobody\""), std::string::npos) << p;
  }
  auto [st, v] = get("/api/nothing-here");
  EXPECT_EQ(st, 404);
  EXPECT_EQ(v["status"].asInt(), 404);

  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"POST", "/api/site", "GET, HEAD"},
      {"DELETE", "/api/devices/u1", "GET, HEAD"},
      {"PUT", "/api/devices/u1/history", "GET, HEAD"},
      {"GET", "/api/devices/u1/control", "POST"},
      {"DELETE", "/api/devices/u1/control", "POST"},
  };
  for (const Case& c : cases) {
    auto cl = client();
    // A request filled in by hand lets each row choose its own method, including pairs the
    // client's named calls would not normally make.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto r = cl.send(req);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, 405) << c.method << " " << c.path;
    // Compared as a whole text, so the order and the spacing of the listed methods count too.
    EXPECT_EQ(r->get_header_value("Allow"), c.allow) << c.path;
    EXPECT_NE(parse(r->body)["error"].asString().find("not allowed"), std::string::npos);
  }
  // GET routes answer HEAD.
  auto cl = client();
  auto h = cl.Head("/api/site");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

TEST_F(HttpServerTest, HistoryTimeSeriesAndPaging) {
  start();
  // The lower bound is the exact time of u1's first row, and the test expects that row back, so
  // "from" is inclusive.
  const std::string range = "from=" + std::to_string(now_ - 100) + "&to=" + std::to_string(now_);
  auto [st, v] = get("/api/devices/u1/history?" + range + "&fields=dcDist.dc_v,dcDist.dc_i,round_time");
  ASSERT_EQ(st, 200) << v;
  EXPECT_EQ(v["fields"].size(), 3u);
  ASSERT_EQ(v["rows"].size(), 4u);  // the server's bound
  EXPECT_TRUE(v["more"].asBool());
  // The values stand in the order the fields were asked for: 0 is dc_v, 1 is dc_i and 2 is
  // round_time.
  EXPECT_FLOAT_EQ(v["rows"][0]["values"][0].asFloat(), 48.0f);
  EXPECT_FLOAT_EQ(v["rows"][0]["values"][1].asFloat(), 10.0f);
  EXPECT_TRUE(v["rows"][0]["values"][2].isNull());  // an unset time stamp
  EXPECT_EQ(v["rows"][0]["unix_time"].asInt64(), now_ - 100);

  // Following next_after pages through every row of u1 exactly once.
  std::vector<float> seen;
  std::string after = "0";
  // Ten rows at three a page take four requests (3 + 3 + 3 + 1). The cap of ten pages ends the
  // loop even if "more" never turns false, and the row count below then shows the error.
  for (int page = 0; page < 10; ++page) {
    auto [sp, p] = get("/api/devices/u1/history?" + range + "&fields=dcDist.dc_v&limit=3&after=" + after);
    ASSERT_EQ(sp, 200) << p;
    for (const auto& row : p["rows"]) seen.push_back(row["values"][0].asFloat());
    if (!p["more"].asBool()) {
      EXPECT_TRUE(p["next_after"].isNull());
      break;
    }
    after = std::to_string(p["next_after"].asInt64());
  }
  ASSERT_EQ(seen.size(), 10u);
  // Comparing by position proves the order as well: oldest first, 48 to 57, with no row missing or
  // repeated at a page's edge.
  for (int k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(seen[static_cast<std::size_t>(k)], 48.0f + static_cast<float>(k));

  // A narrower range, in ISO 8601 with an offset; one device's rows only.
  auto [sn, n] = get("/api/devices/u2/history?from=1970-01-01T00:00:00Z&fields=dcDist.dc_v,dcDist.m[1]&to=" +
                     std::to_string(now_));
  ASSERT_EQ(sn, 200) << n;
  // The range reaches back to 1970 and so covers all of u1's rows too; a single row shows that the
  // device's data id limits the answer.
  ASSERT_EQ(n["rows"].size(), 1u);
  EXPECT_FLOAT_EQ(n["rows"][0]["values"][0].asFloat(), 99.0f);
  EXPECT_FLOAT_EQ(n["rows"][0]["values"][1].asFloat(), 0.0f);
  // The default range is the last hour; an empty range is an empty series.
  auto [se, e] = get("/api/devices/u1/history?from=" + std::to_string(now_ - 1000) + "&to=" +
                     std::to_string(now_ - 900));
  ASSERT_EQ(se, 200);
  EXPECT_EQ(e["rows"].size(), 0u);
  EXPECT_FALSE(e["more"].asBool());
  // An array field whole.
  auto [sa, arr] = get("/api/devices/u1/history?limit=1&fields=dcDist.m");
  ASSERT_EQ(sa, 200);
  EXPECT_TRUE(arr["rows"][0]["values"][0].isArray());
}

TEST_F(HttpServerTest, HistoryErrors) {
  start();
  // Each query has one thing wrong, and "says" need only occur somewhere in the error text. Too
  // large a limit is refused and not quietly cut down: limit=5 fails against the bound of 4.
  struct Case {
    const char* query;
    int status;
    const char* says;
  } cases[] = {
      {"from=200&to=100", 400, "bad time range: \"from\""},
      {"from=yesterday", 400, "bad time range: \"from\" is not a time"},
      {"to=99999999999", 400, "bad time range: \"to\""},
      {"to=2024-13-01T00:00:00", 400, "bad time range: \"to\""},
      {"limit=5", 400, "too many rows"},
      {"limit=0", 400, "\"limit\" must be a whole number"},
      {"limit=-1", 400, "\"limit\" must be a whole number"},
      {"fields=dcDist.dcv", 400, "unknown field \"dcDist.dcv\" (did you mean \"dcDist.dc_v\"?)"},
      {"fields=dcDist.v", 400, "unknown field \"dcDist.v\" (did you mean \"dcDist.dc_v\"?)"},
      {"fields=dcDist2.i", 400, "(did you mean \"dcDist2.dc_i\"?)"},
      {"fields=reserved0", 400, "unknown field"},
      {"fields=dcDist.m[99]", 400, "\"dcDist.m\" has 3 elements, no [99]"},
      {"fields=dcDist.dc_v[0]", 400, "is not an array"},
      {"fields=dcDist.dc_v,", 400, "empty field name"},
      {"after=x", 400, "\"after\" must be a row id"},
      {"until=5", 400, "unknown parameter \"until\""},
      {"limit=1&limit=2", 400, "more than once"},
  };
  for (const Case& c : cases) {
    auto [st, v] = get(std::string("/api/devices/u1/history?") + c.query);
    EXPECT_EQ(st, c.status) << c.query;
    EXPECT_NE(v["error"].asString().find(c.says), std::string::npos) << c.query << ": " << v["error"];
  }
  // A name longer than any field, with a line end in it: refused on one line.
  auto [sl, vl] = get("/api/devices/u1/history?fields=dc%0A" + std::string(5000, 'v'));
  EXPECT_EQ(sl, 400);
  // %0A arrives as a real line feed, and the error must show it as the four characters \x0A, so
  // the message stays on one line. The 5000 v's need not be repeated in full; the check looks at
  // the first three.
  EXPECT_NE(vl["error"].asString().find("unknown field \"dc\\x0Avvv"), std::string::npos) << vl;
  EXPECT_NE(vl["error"].asString().find("longer than any field"), std::string::npos) << vl;
}

// Three servers run one after another in this test, each dropped before the settings or the state
// change for the next.
TEST_F(HttpServerTest, HistoryWithoutFileOrWithASharedDataId) {
  cfg_.history.clear();
  start();
  auto [st, v] = get("/api/devices/u1/history");
  EXPECT_EQ(st, 404);
  EXPECT_NE(v["error"].asString().find("keeps no history"), std::string::npos);
  server_.reset();

  // A history file that is not one: 503 with the reason, and the server
  // goes on.
  std::ofstream(dir_ + "/not.db") << "this is not a database";
  cfg_.history = dir_ + "/not.db";
  // An unreadable history does not keep the server from starting; it shows only when a history
  // request comes in.
  start();
  auto [s3, v3] = get("/api/devices/u1/history");
  EXPECT_EQ(s3, 503);
  EXPECT_NE(v3["error"].asString().find("history not readable"), std::string::npos) << v3;
  EXPECT_EQ(get("/api/site").first, 200);
  server_.reset();

  cfg_.history = dir_ + "/h.db";
  site::SiteSnapshot s = state_.snapshot();
  // The snapshot is a local value, so giving u2 the id 11 changes nothing until reset() puts the
  // altered devices back. With both on 11 the rows cannot be told apart by device, hence the 409
  // and not a mixed series.
  s.devices[1].data_id = 11;
  state_.reset("test-site", 15, s.devices);
  start();
  auto [s2, v2] = get("/api/devices/u1/history");
  EXPECT_EQ(s2, 409);
  EXPECT_NE(v2["error"].asString().find("share data id 11"), std::string::npos);
}

TEST_F(HttpServerTest, FieldsAreListed) {
  start();
  auto [st, v] = get("/api/fields");
  ASSERT_EQ(st, 200);
  bool dc_v = false, reserved = false;
  for (const auto& f : v["fields"]) {
    dc_v = dc_v || (f["path"].asString() == "dcDist.dc_v" && f["kind"].asString() == "f32");
    // rfind with start 0 can match only at the very beginning, so this is a prefix test:
    // "reserved0" counts, a path with the word further in does not.
    reserved = reserved || f["path"].asString().rfind("reserved", 0) == 0;
  }
  EXPECT_TRUE(dc_v);
  EXPECT_FALSE(reserved);
}

// Reads the stream until done(text) or the stream ends.
struct StreamReader {
  // Guarded by mu: the reader thread appends while the test searches and copies. It grows from the
  // start of the stream and is never cleared.
  std::string text;
  std::atomic<bool> ended{false};
  std::atomic<bool> leave{false};  // the client goes away at the next data
  std::mutex mu;
  std::thread t;
  void start(int port, const std::string& path) {
    // The path is captured by value, since the caller's string may be a temporary that is gone
    // before the thread runs.
    t = std::thread([this, port, path] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      c.Get(path.c_str(), [this](const char* d, size_t n) {
        std::lock_guard<std::mutex> l(mu);
        text.append(d, n);
        // Returning false makes the client break off the request, so "leave" takes effect when the
        // next piece of data arrives and not at once.
        return !leave.load();
      });
      // Set however the request came to an end: the stream was closed by the server, refused,
      // timed out or left by this client.
      ended = true;
    });
  }
  // Looks every 20 ms, so 30 seconds are 1500 tries. The whole text is searched each time, so an
  // event that came before the call is found too. The lock is released before the sleep, or the
  // reader could not append.
  bool wait_for(const std::string& what, int seconds = 30) {
    for (int i = 0; i < seconds * 50; ++i) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (text.find(what) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string copy() {
    std::lock_guard<std::mutex> l(mu);
    return text;
  }
  // The join waits until the request has ended, which is why the tests stop the server before
  // their readers go out of scope.
  ~StreamReader() {
    if (t.joinable()) t.join();
  }
};

TEST_F(HttpServerTest, LiveStreamCarriesNewsAndEndsWhenTheServerStops) {
  start();
  StreamReader all, only_u2;
  all.start(server_->port(), "/api/events");
  only_u2.start(server_->port(), "/api/events?device=u2");
  // Waiting for both hellos makes sure that each stream is open before any news is added.
  ASSERT_TRUE(all.wait_for("event: hello"));
  ASSERT_TRUE(only_u2.wait_for("event: hello"));

  site::News round;
  round.kind = site::NewsKind::Round;
  round.device = "u1";
  round.round = 4;
  round.time = Clock::now();
  state_.add_news(round);
  site::News rose;
  rose.kind = site::NewsKind::AlarmRose;
  rose.device = "u2";
  rose.time = Clock::now();
  rose.alarm.key = "p40_44_1";
  state_.add_news(rose);
  // The alarm was added after u1's round. Once it has reached the u2 stream, the round would have
  // been there already if it were going to come, which gives the check for its absence its
  // meaning.
  ASSERT_TRUE(all.wait_for("event: alarm_rose")) << all.copy();
  ASSERT_TRUE(only_u2.wait_for("event: alarm_rose")) << only_u2.copy();
  const std::string a = all.copy();
  // Checks the exact framing: an id line, an event line, then the data line. The id equals "seq"
  // inside the JSON, and the first news added after the set-up gets 1.
  EXPECT_NE(a.find("id: 1\nevent: round\ndata: {\"seq\":1,\"event\":\"round\",\"device\":\"u1\""), std::string::npos) << a;
  EXPECT_NE(a.find("\"key\":\"p40_44_1\""), std::string::npos);
  EXPECT_EQ(only_u2.copy().find("event: round"), std::string::npos) << "the u2 stream got u1's round";

  // The bound on streams: a third is refused while two are open.
  auto [st, v] = get("/api/events");
  EXPECT_EQ(st, 503);
  EXPECT_NE(v["error"].asString().find("too many live streams"), std::string::npos);

  server_->stop();
  EXPECT_TRUE(all.wait_for("event: end"));
  // Gives both readers up to 10 seconds (500 tries of 20 ms) to see the end of their streams.
  for (int i = 0; i < 500 && !(all.ended && only_u2.ended); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(all.ended) << "the stream did not end when the server stopped";
  EXPECT_TRUE(only_u2.ended);
}

TEST_F(HttpServerTest, AClientThatLeavesFreesItsStream) {
  start();
  StreamReader one, two;
  one.start(server_->port(), "/api/events");
  two.start(server_->port(), "/api/events");
  ASSERT_TRUE(one.wait_for("event: hello"));
  ASSERT_TRUE(two.wait_for("event: hello"));
  // Shows that both places are really taken, so a later 200 can only mean that one was given back.
  EXPECT_EQ(get("/api/events").first, 503);
  one.leave = true;
  // The server notices at its next write to the client (a keep-alive
  // comment when nothing happens) and takes a new stream again.
  bool taken = false;
  for (int i = 0; i < 120 && !taken; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto c = client();
    int status = 0;
    // The status is noted in the response handler because the request is then broken off on
    // purpose, and a cancelled call returns no response to read it from.
    c.Get("/api/events", [&](const httplib::Response& r) {
      status = r.status;
      return false;  // leave at once
    }, [](const char*, size_t) { return false; });
    taken = status == 200;
  }
  EXPECT_TRUE(taken) << "the stream of a client that left was never freed";
  // The second reader never leaves by itself; stopping the server ends its stream so that its
  // destructor can join.
  server_->stop();
}

TEST_F(HttpServerTest, LiveStreamResumesAfterLastEventId) {
  // Added before the server exists, so what the stream sends later comes from the news the state
  // has kept. The three get the ids 1, 2 and 3.
  for (int k = 1; k <= 3; ++k) {
    site::News n;
    n.kind = site::NewsKind::Round;
    n.device = "u1";
    n.round = k;
    n.time = Clock::now();
    state_.add_news(n);
  }
  start();
  StreamReader r;
  r.start(server_->port(), "/api/events?after=1");
  // News is sent in order, so once 3 is here the text also shows whether 2 was sent and 1 was left
  // out, as after=1 asks.
  ASSERT_TRUE(r.wait_for("id: 3\n")) << r.copy();
  const std::string t = r.copy();
  EXPECT_EQ(t.find("id: 1\n"), std::string::npos);
  EXPECT_NE(t.find("id: 2\n"), std::string::npos);
  auto [st, v] = get("/api/events?after=abc");
  EXPECT_EQ(st, 400);
  server_->stop();
}

TEST_F(HttpServerTest, ControlsOffAreRefusedAndNothingIsAsked) {
  // The desk is being served here, so a control that slipped past the refusal would be recorded
  // and would show in asked().
  FakeLines lines(desk_);
  start();
  auto [st, v] = post_control("u1", R"({"code":320,"input":"419500201002"})", std::string("Bearer ") + kToken);
  EXPECT_EQ(st, 403);
  EXPECT_NE(v["error"].asString().find("remote controls are off"), std::string::npos);
  EXPECT_TRUE(lines.asked().empty());
}

TEST_F(HttpServerTest, ControlsNeedTheToken) {
  enable_controls();
  FakeLines lines(desk_);
  start();
  const std::string body = R"({"code":320,"input":"419500201002"})";
  // In turn: no header, a scheme without a token, a wrong token, the right token under another
  // scheme, one character too many, and the first character missing.
  for (const std::string& auth : {std::string(), std::string("Bearer"), std::string("Bearer wrong"),
                                  std::string("Basic ") + kToken, std::string("Bearer ") + kToken + "x",
                                  std::string("Bearer ") + std::string(kToken).substr(1)}) {
    auto [st, v] = post_control("u1", body, auth);
    EXPECT_EQ(st, 401) << auth;
    EXPECT_NE(v["error"].asString().find("bearer token"), std::string::npos);
  }
  // An unknown device is not told before the token is checked.
  auto [su, vu] = post_control("nobody", body, "Bearer wrong");
  EXPECT_EQ(su, 401);
  EXPECT_TRUE(lines.asked().empty()) << "a control reached the lines without the token";

  // The scheme's case and extra spaces before the token do not matter; the token itself must still
  // match exactly.
  auto [sok, ok] = post_control("u1", body, std::string("bearer  ") + kToken);
  ASSERT_EQ(sok, 200) << ok;
  EXPECT_EQ(ok["status"].asString(), "done");
  EXPECT_EQ(ok["result"].asInt(), 0);
  EXPECT_EQ(ok["output"].asInt(), 7);
  EXPECT_TRUE(ok["acknowledged"].asBool());
  // The hex form carries bytes that plain text cannot: seven pairs, with spaces allowed between
  // them, reach the desk as seven raw bytes.
  auto [shex, hex] = post_control("u1", R"({"code":300,"hex":"01 02 03 04 05 06 0a"})",
                                  std::string("Bearer ") + kToken);
  ASSERT_EQ(shex, 200) << hex;
  const auto asked = lines.asked();
  // Exactly the two accepted controls, which confirms again that the seven refused requests left
  // nothing behind.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].device, "u1");
  EXPECT_EQ(asked[0].code, 320);
  EXPECT_EQ(asked[0].input, "419500201002");
  // Only the start is compared, as what follows the colon is not fixed by the test.
  EXPECT_EQ(asked[0].origin.rfind("http 127.0.0.1:", 0), 0u) << asked[0].origin;
  EXPECT_EQ(asked[1].code, 300);
  EXPECT_EQ(asked[1].input, std::string("\x01\x02\x03\x04\x05\x06\x0a", 7));
}

TEST_F(HttpServerTest, ControlBodyErrors) {
  enable_controls();
  FakeLines lines(desk_);
  start();
  const std::string auth = std::string("Bearer ") + kToken;
  // The token is right in every row, so each 400 comes from the body alone. "012" fails for its
  // odd digit, 99999999999 for being beyond a 32-bit integer, and the misspelt key is named and
  // not ignored.
  struct Case {
    const char* body;
    const char* says;
  } cases[] = {
      {"", "must be a JSON object"},
      {"{", "not JSON"},
      {"[310]", "must be a JSON object"},
      {R"({"input":"x"})", "\"code\" must be an integer"},
      {R"({"code":"310"})", "\"code\" must be an integer"},
      {R"({"code":3.5})", "\"code\" must be an integer"},
      {R"({"code":99999999999})", "\"code\" must be an integer"},
      {R"({"code":300,"hex":"0g"})", "\"hex\" must be a text of hex digit pairs"},
      {R"({"code":300,"hex":"012"})", "\"hex\" must be a text of hex digit pairs"},
      {R"({"code":310,"input":{"signal_id":"006201"}})", "\"input\" must be a text"},
      {R"({"code":310,"input":"a","hex":"00"})", "not both"},
      {R"({"code":310,"inptu":"a"})", "unknown key \"inptu\""},
  };
  for (const Case& c : cases) {
    auto [st, v] = post_control("u1", c.body, auth);
    EXPECT_EQ(st, 400) << c.body;
    EXPECT_NE(v["error"].asString().find(c.says), std::string::npos) << c.body << ": " << v["error"];
  }
  // With a good token and a good body, the unknown device is now told as a 404.
  auto [su, vu] = post_control("nobody", R"({"code":0})", auth);
  EXPECT_EQ(su, 404);
  EXPECT_TRUE(lines.asked().empty());
}

TEST_F(HttpServerTest, APortInUseIsRefusedWithOneLine) {
  start();
  site::SiteConfig again = cfg_;
  // cfg_ still says port 0, which would simply get another free port, so the second server is
  // given the first one's real port.
  again.http.port = server_->port();
  HttpServer second(again, state_, desk_);
  std::string err;
  EXPECT_FALSE(second.start(err));
  EXPECT_NE(err.find("http: cannot listen on 127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
      << err;
  EXPECT_EQ(err.find('\n'), std::string::npos);
  EXPECT_TRUE(server_->loopback());
  // Loopback: 127.0.0.0/8, ::1 and 127.0.0.0/8 mapped into IPv6.
  const struct {
    const char* listen;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},         {"127.200.3.4", true},        {"::1", true},
      {"::ffff:127.0.0.1", true},  {"::FFFF:127.5.6.7", true},    {"0.0.0.0", false},
      {"::", false},               {"192.0.2.1", false},         {"::ffff:192.0.2.1", false},
      {"::ffff:0.0.0.0", false},   {"::127.0.0.1", false},       {"::ffff:128.0.0.1", false},
      {"::fffe:127.0.0.1", false}, {"::2", false},
  };
  for (const auto& c : cases) {
    site::SiteConfig other = cfg_;
    other.http.listen = c.listen;
    EXPECT_EQ(HttpServer(other, state_, desk_).loopback(), c.loopback) << c.listen;
  }
  // The first one still answers.
  EXPECT_EQ(get("/api/site").first, 200);
}

TEST_F(HttpServerTest, ListensOnTheAddressTheSiteFileGives) {
  cfg_.http.listen = "::1";
  // Built by hand and not through start(), because a machine without IPv6 should skip this test,
  // whereas the helper would fail it.
  server_ = std::make_unique<HttpServer>(cfg_, state_, desk_);
  std::string err;
  if (!server_->start(err)) GTEST_SKIP() << "no IPv6 loopback here: " << err;
  // An IPv6 address stands in square brackets in a URL, so that its colons are not taken for the
  // one before the port.
  EXPECT_EQ(server_->url(), "http://[::1]:" + std::to_string(server_->port()) + "/");
  EXPECT_TRUE(server_->loopback());
  httplib::Client v6("::1", server_->port());
  auto r = v6.Get("/api/site");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Not on the IPv4 loopback.
  httplib::Client v4("127.0.0.1", server_->port());
  v4.set_connection_timeout(5, 0);
  EXPECT_FALSE(v4.Get("/api/site"));
}

TEST(HttpAuth, BearerHeaderAndTokenComparison) {
  struct Case {
    const char* header;
    bool ok;
    const char* token;
  } cases[] = {
      {"Bearer abc", true, "abc"},  {"bearer abc", true, "abc"},   {"BEARER   abc  ", true, "abc"},
      {"Bearer", false, ""},        {"Bearer ", false, ""},        {"Bearerabc", false, ""},
      {"Basic abc", false, ""},     {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string t;
    EXPECT_EQ(north::http::bearer_token(c.header, t), c.ok) << c.header;
    // The token is looked at only on success; what a refused header leaves in it is not part of
    // the check.
    if (c.ok) {
      EXPECT_EQ(t, c.token) << c.header;
    }
  }
  using north::http::same_token;
  EXPECT_TRUE(same_token("0123456789abcdef", "0123456789abcdef"));
  // The near misses differ in the last character, then by one character too few and one too many,
  // so neither a common start nor an equal length is enough.
  EXPECT_FALSE(same_token("0123456789abcdeg", "0123456789abcdef"));
  EXPECT_FALSE(same_token("0123456789abcde", "0123456789abcdef"));
  EXPECT_FALSE(same_token("0123456789abcdef0", "0123456789abcdef"));
  EXPECT_FALSE(same_token("", "0123456789abcdef"));
  EXPECT_FALSE(same_token("", ""));  // no token is never a match
  // A given token that repeats expected's start must not match by wrapping.
  EXPECT_FALSE(same_token("abc", "abcabc"));
}

TEST(HttpTimeParam, SecondsAndIso8601) {
  // Several rows name one moment: 09:03:58+02:00 less two hours and 06:03:58.250-01:00 plus one
  // hour are both 07:03:58Z, or 1715929438, with the fraction dropped. 7258118400 is the start of
  // 2200 in UTC, the last second accepted. 00:30 at +01:00 on the first day of 1970 is 1800
  // seconds too early.
  struct Case {
    const char* text;
    bool ok;
    long long unix_seconds;
  } cases[] = {
      {"0", true, 0},
      {"1715929438", true, 1715929438},
      {"1715929438.9", true, 1715929438},
      {"2024-05-17T07:03:58Z", true, 1715929438},
      {"2024-05-17 07:03:58Z", true, 1715929438},
      {"2024-05-17T09:03:58+02:00", true, 1715929438},
      {"2024-05-17T06:03:58.250-01:00", true, 1715929438},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2024-05-17", false, 0},
      {"2024-05-17T25:00:00Z", false, 0},
      {"2024-05-17T07:03:58+2", false, 0},
      {"-5", false, 0},
      {"1e9", false, 0},
      {"12.", false, 0},
      {"", false, 0},
      {"99999999999999999999", false, 0},
      {"7258118400", true, 7258118400},
      {"7258118401", false, 0},  // beyond what the clock's time points hold
      {"99999999999", false, 0},
      {"2200-01-01T00:00:01Z", false, 0},
      {"1970-01-01T00:30:00+01:00", false, 0},  // before 1970
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a success that failed to write its result would be
    // noticed.
    long long t = -1;
    EXPECT_EQ(north::http::parse_time_param(c.text, t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.unix_seconds) << c.text;
    }
  }
  // Without a zone: local time, as the host writes its times.
  setenv("TZ", "UTC-3", 1);
  tzset();
  long long t = 0;
  EXPECT_TRUE(north::http::parse_time_param("2024-05-17T10:03:58", t));
  EXPECT_EQ(t, 1715929438);
  // Takes the zone set here away again and has the library reread it, so that later tests do not
  // run in it.
  unsetenv("TZ");
  tzset();
}

}  // namespace
