// The HTTP server's bounds on its clients. RequestScan on its own: every
// bound and framing rule, each case read at once and byte by byte (the
// same verdict either way), the head handed on without the fields the
// server does not act on. Then the server over loopback with small
// limits: the refusals as answers, the time limits, the bound on
// connections (the longest waiting closed first, one being answered
// never), slow clients that hold no answering thread, requests that stay
// in step, and a stop() that does not wait for the clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "north/http/http_server.h"
#include "north/http/request_scan.h"
#include "north/web/web_assets.h"

namespace {

using north::http::HttpLimits;
using north::http::HttpServer;
using north::http::RequestScan;
using Verdict = RequestScan::Verdict;
using Clock = std::chrono::steady_clock;

HttpLimits small_limits() {
  HttpLimits l;
  l.max_request_line = 64;
  l.max_header_line = 64;
  l.max_head = 256;
  l.max_headers = 4;
  l.max_body = 32;
  return l;
}

std::string rep(char c, std::size_t n) { return std::string(n, c); }

struct ScanCase {
  const char* what;
  std::string in;
  Verdict verdict;
  int status;        // when refused
  const char* says;  // in the reason, when refused
};

std::vector<ScanCase> scan_cases() {
  const std::string post = "POST /api/devices/u1/control HTTP/1.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  std::string many_small;  // 30 one-byte chunks with long extensions
  for (int i = 0; i < 30; ++i) many_small += "1;" + rep('e', 40) + "\r\nx\r\n";
  return {
      {"a GET without a body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Verdict::Ready, 0, ""},
      {"a body by Content-Length", post + "Content-Length: 5\r\n\r\nhello", Verdict::Ready, 0, ""},
      {"a body of the largest size", post + "Content-Length: 32\r\n\r\n" + rep('b', 32), Verdict::Ready, 0, ""},
      {"the same Content-Length twice", post + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nok",
       Verdict::Ready, 0, ""},
      {"chunks with an extension", chunked + "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", Verdict::Ready, 0, ""},
      {"chunks that add up to the largest size", chunked + "10\r\n" + rep('c', 16) + "\r\n10\r\n" +
                                                      rep('c', 16) + "\r\n0\r\n\r\n",
       Verdict::Ready, 0, ""},
      {"an empty line before the request line", "\r\nGET / HTTP/1.1\r\n\r\n", Verdict::Ready, 0, ""},

      {"a head without its end", "GET / HTTP/1.1\r\nHost: x\r\n", Verdict::More, 0, ""},
      {"a body not all there", post + "Content-Length: 5\r\n\r\nhel", Verdict::More, 0, ""},
      {"a chunk cut short", chunked + "5\r\nab", Verdict::More, 0, ""},
      {"chunks without the last one", chunked + "2\r\nab\r\n", Verdict::More, 0, ""},

      {"a request line too long", "GET /" + rep('a', 70) + " HTTP/1.1\r\n\r\n", Verdict::Refused, 414,
       "request line is longer than 64 bytes"},
      {"a request line too long before its end", "GET /" + rep('a', 70), Verdict::Refused, 414,
       "request line is longer"},
      {"a field too long", "GET / HTTP/1.1\r\nX: " + rep('v', 70) + "\r\n\r\n", Verdict::Refused, 431,
       "header field is longer than 64 bytes"},
      {"a field too long before its end", "GET / HTTP/1.1\r\nX: " + rep('v', 70), Verdict::Refused, 431,
       "header field is longer"},
      {"too many fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n",
       Verdict::Refused, 431, "more than 4 header fields"},
      {"a head too large", "GET /" + rep('p', 50) + " HTTP/1.1\r\nA: " + rep('1', 58) + "\r\nB: " +
                               rep('2', 58) + "\r\nC: " + rep('3', 58) + "\r\nD: " + rep('4', 58) + "\r\n\r\n",
       Verdict::Refused, 431, "request head is larger than 256 bytes"},
      {"a Content-Length over the bound, before any body", post + "Content-Length: 33\r\n\r\n",
       Verdict::Refused, 413, "body is larger than 32 bytes"},
      {"a chunk over the bound, before its data", chunked + "21\r\n", Verdict::Refused, 413,
       "body is larger than 32 bytes"},
      {"a chunk size with many digits", chunked + "00000000000000000000000000000021\r\n", Verdict::Refused,
       413, "body is larger"},
      {"a huge chunk size", chunked + "ffffffffffffffffffffffff\r\n", Verdict::Refused, 413, "body is larger"},
      {"chunks adding up over the bound", chunked + "10\r\n" + rep('c', 16) + "\r\n11\r\n", Verdict::Refused,
       413, "body is larger"},
      {"chunk framing that outgrows the body", chunked + many_small, Verdict::Refused, 413,
       "chunks take more than"},
      {"both Content-Length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       Verdict::Refused, 400, "both Content-Length and Transfer-Encoding"},
      {"two different Content-Lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n",
       Verdict::Refused, 400, "two different Content-Length"},
      {"a negative Content-Length", post + "Content-Length: -1\r\n\r\n", Verdict::Refused, 400,
       "Content-Length is not a number"},
      {"a Content-Length with a letter", post + "Content-Length: 5x\r\n\r\n", Verdict::Refused, 400,
       "Content-Length is not a number"},
      {"an empty Content-Length", post + "Content-Length:\r\n\r\n", Verdict::Refused, 400,
       "Content-Length is not a number"},
      {"a transfer coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n", Verdict::Refused, 501,
       "transfer coding \"gzip\""},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Verdict::Refused, 501, "only chunked, once"},
      {"an expectation other than 100-continue", post + "Expect: tea\r\n\r\n", Verdict::Refused, 417,
       "expectation \"tea\""},
      {"lines ended by LF alone", "GET / HTTP/1.1\nHost: x\n\n", Verdict::Refused, 400, "CR LF"},
      {"a folded field", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", Verdict::Refused, 400, "folded"},
      {"a field without a colon", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", Verdict::Refused, 400, "colon"},
      {"a blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Verdict::Refused, 400,
       "not a token"},
      {"a chunk size that is not hex", chunked + "zz\r\n", Verdict::Refused, 400, "not a hexadecimal"},
      {"a chunk size followed by junk", chunked + "3 x\r\nabc\r\n", Verdict::Refused, 400,
       "not a hexadecimal"},
      {"chunk data not followed by CR LF", chunked + "3\r\nabcX", Verdict::Refused, 400,
       "not followed by CR LF"},
      {"trailer fields", chunked + "0\r\nX-Sum: 1\r\n\r\n", Verdict::Refused, 400, "trailers"},
      {"a chunk size line too long", chunked + "1;" + rep('e', 1100), Verdict::Refused, 400,
       "chunk size line is longer"},
  };
}

struct ScanResult {
  Verdict verdict;
  int status;
  std::string reason;
  std::size_t length;
};

ScanResult scan_all(const std::string& in, const HttpLimits& l) {
  RequestScan s(l);
  const Verdict v = s.scan(in);
  return {v, s.status(), s.reason(), v == Verdict::Ready ? s.length() : 0};
}

// The bytes come one at a time; scanning stops at the first verdict that
// is not More.
ScanResult scan_bytewise(const std::string& in, const HttpLimits& l) {
  RequestScan s(l);
  std::string buf;
  Verdict v = Verdict::More;
  for (char c : in) {
    buf += c;
    v = s.scan(buf);
    if (v != Verdict::More) break;
  }
  return {v, s.status(), s.reason(), v == Verdict::Ready ? s.length() : 0};
}

TEST(RequestScan, BoundsAndFramingAtOnceAndByteByByte) {
  const HttpLimits l = small_limits();
  for (const ScanCase& c : scan_cases()) {
    for (const bool bytewise : {false, true}) {
      const ScanResult r = bytewise ? scan_bytewise(c.in, l) : scan_all(c.in, l);
      const std::string where = std::string(c.what) + (bytewise ? " (byte by byte)" : " (at once)");
      EXPECT_EQ(static_cast<int>(r.verdict), static_cast<int>(c.verdict)) << where << ": " << r.reason;
      if (c.verdict == Verdict::Ready) {
        EXPECT_EQ(r.length, c.in.size()) << where;
      }
      if (c.verdict == Verdict::Refused) {
        EXPECT_EQ(r.status, c.status) << where << ": " << r.reason;
        EXPECT_NE(r.reason.find(c.says), std::string::npos) << where << ": " << r.reason;
        EXPECT_EQ(r.reason.find('\n'), std::string::npos) << where;
      }
    }
  }
}

TEST(RequestScan, TheHeadHandedOnLeavesOutRangesAndExpect) {
  const HttpLimits l = small_limits();
  RequestScan s(l);
  const std::string get =
      "GET /x HTTP/1.1\r\nHost: h\r\nRange: bytes=0-,0-\r\nif-range: \"e\"\r\nAccept: */*\r\n\r\n";
  ASSERT_EQ(s.scan(get), Verdict::Ready);
  EXPECT_EQ(s.request(get), "GET /x HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");

  // Expect: the client waits for "100 Continue" once the head is in, and
  // the body passes as it came, chunks and all.
  s.reset();
  std::string post = "POST /c HTTP/1.1\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(s.scan(post), Verdict::More);
  EXPECT_TRUE(s.head_done());
  EXPECT_TRUE(s.wants_continue());
  post += "2\r\nok\r\n0\r\n\r\n";
  ASSERT_EQ(s.scan(post), Verdict::Ready);
  EXPECT_FALSE(s.wants_continue());
  EXPECT_EQ(s.request(post), "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
}

TEST(RequestScan, PipelinedRequestsAreToldApart) {
  const HttpLimits l = small_limits();
  const std::string first = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "GET /b HTTP/1.1\r\n\r\n";
  std::string buf = first + second;
  RequestScan s(l);
  ASSERT_EQ(s.scan(buf), Verdict::Ready);
  EXPECT_EQ(s.length(), first.size());
  EXPECT_EQ(s.request(buf), first);
  buf.erase(0, s.length());
  s.reset();
  ASSERT_EQ(s.scan(buf), Verdict::Ready);
  EXPECT_EQ(s.request(buf), second);

  // The intake's time limit refuses a scan in progress, for good.
  s.reset();
  ASSERT_EQ(s.scan("GET / HT"), Verdict::More);
  s.refuse(408, "too slow");
  EXPECT_EQ(s.scan("GET / HTTP/1.1\r\n\r\n"), Verdict::Refused);
  EXPECT_EQ(s.status(), 408);
}

// --- the server over loopback -------------------------------------------

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// A client on a plain socket, to send what a well-behaved client would not.
class Raw {
 public:
  explicit Raw(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next answer (a "100 Continue" is one): its head and its
  // Content-Length body; status 0 when none came within the time.
  Answer answer(int seconds = 30) {
    Answer a;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return a;
    a.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    a.status = std::atoi(a.head.c_str() + 9);
    std::size_t length = 0;
    const std::string lower = lowered(a.head);
    const auto cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    while (buf_.size() < length)
      if (!fill(until)) return Answer();
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }
  // Whether what comes holds `what` within the time.
  bool wait_for(const std::string& what, int seconds = 30) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (buf_.find(what) == std::string::npos)
      if (!fill(until)) return false;
    return true;
  }
  // Whether the server ends the connection within the time (what it sends
  // before is dropped).
  bool closed(int seconds = 30) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (fill(until)) buf_.clear();
    return ended_;
  }

 private:
  static std::string lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Reads what comes; false at the end of the connection or of the time.
  bool fill(Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[65536];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      buf_.append(b, static_cast<std::size_t>(n));
      return true;
    }
  }
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string buf_;
};

// Sends a request a byte at a time, one byte per pause, from a thread of
// its own until it is told to stop or the connection breaks.
class Dripper {
 public:
  Dripper(int port, std::chrono::milliseconds pause) : raw_(port), t_([this, pause] { run(pause); }) {}
  ~Dripper() {
    stop_ = true;
    t_.join();
  }
  Raw& raw() { return raw_; }

 private:
  void run(std::chrono::milliseconds pause) {
    const std::string head = "GET /api/site HTTP/1.1\r\nX-Slow: " + std::string(100000, 's');
    for (std::size_t i = 0; i < head.size() && !stop_; ++i) {
      if (!raw_.send(head.substr(i, 1))) return;
      for (auto until = Clock::now() + pause; Clock::now() < until && !stop_;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Raw raw_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

class HttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site::DeviceView a;
    a.name = "u1";
    a.line = "bus";
    a.address = 1;
    a.data_id = 11;
    a.device_type = "norv_538";
    a.health.name = "u1";
    state_.reset("limits", 15, {a});
    cfg_.name = "limits";
    cfg_.http.enabled = true;
    cfg_.http.port = 0;
    cfg_.http.max_streams = 2;
    limits_.max_request_line = 256;
    limits_.max_header_line = 256;
    limits_.max_head = 2048;
    limits_.max_headers = 8;
    limits_.max_body = 1024;
  }
  void start() {
    server_ = std::make_unique<HttpServer>(cfg_, state_, desk_, limits_);
    std::string err;
    ASSERT_TRUE(server_->start(err)) << err;
  }
  int port() const { return server_->port(); }
  // One GET on a connection of its own.
  Answer get(const std::string& path, int seconds = 30) {
    Raw r(port());
    r.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return r.answer(seconds);
  }
  void enable_controls() {
    cfg_.http.controls = true;
    cfg_.http.token = "limits-token-0123456789";
  }

  site::SiteState state_;
  site::ControlDesk desk_;
  site::SiteConfig cfg_;
  HttpLimits limits_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpLimitsTest, RefusalsAreAnsweredInJsonAndTheConnectionCloses) {
  start();
  const std::string post = "POST /api/devices/u1/control HTTP/1.1\r\nHost: t\r\n";
  std::string many;
  for (int i = 0; i < 9; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* says;
  } cases[] = {
      {"too many fields", "GET / HTTP/1.1\r\n" + many + "\r\n", 431, "more than 8 header fields"},
      {"a field too long", "GET / HTTP/1.1\r\nX: " + std::string(300, 'v') + "\r\n\r\n", 431,
       "header field is longer than 256 bytes"},
      {"a request line too long", "GET /" + std::string(300, 'p') + " HTTP/1.1\r\n\r\n", 414,
       "request line is longer than 256 bytes"},
      // Only the head is sent: the refusal does not wait for the body.
      {"a body too large by its length", post + "Content-Length: 100000000\r\n\r\n", 413,
       "body is larger than 1024 bytes"},
      {"a chunked body too large", post + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'c') +
                                       "\r\n1\r\n",
       413, "body is larger than 1024 bytes"},
      {"both lengths", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "both"},
      {"another transfer coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, "transfer coding"},
      {"another expectation", post + "Expect: 200-ok\r\n\r\n", 417, "expectation"},
  };
  for (const Case& c : cases) {
    Raw r(port());
    ASSERT_TRUE(r.connected());
    r.send(c.request);
    const Answer a = r.answer();
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.head << a.body;
    EXPECT_NE(a.head.find("application/json"), std::string::npos) << c.what;
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_NE(a.body.find("\"status\":" + std::to_string(c.status)), std::string::npos) << c.what;
    EXPECT_NE(a.body.find(c.says), std::string::npos) << c.what << ": " << a.body;
    EXPECT_TRUE(r.closed()) << c.what;
  }
  // The server goes on answering.
  EXPECT_EQ(get("/api/site").status, 200);
}

TEST_F(HttpLimitsTest, ARequestThatTricklesIsCutAtItsTimeAndAnIdleConnectionClosed) {
  limits_.request_time = std::chrono::milliseconds(400);
  limits_.idle_time = std::chrono::milliseconds(400);
  start();
  // A byte every 50 ms keeps each read short; the whole request is late.
  Dripper slow(port(), std::chrono::milliseconds(50));
  const Answer a = slow.raw().answer();
  EXPECT_EQ(a.status, 408) << a.head << a.body;
  EXPECT_NE(a.body.find("did not arrive whole within 400 ms"), std::string::npos) << a.body;
  EXPECT_TRUE(slow.raw().closed());

  // A connection that never sends, and one that sends nothing after its
  // answer, are closed.
  Raw silent(port());
  EXPECT_TRUE(silent.closed());
  Raw once(port());
  once.send("GET /api/site HTTP/1.1\r\n\r\n");
  EXPECT_EQ(once.answer().status, 200);
  EXPECT_TRUE(once.closed());
}

TEST_F(HttpLimitsTest, WhenFullTheConnectionWaitingLongestIsClosedFirst) {
  limits_.max_connections = 3;
  limits_.idle_time = std::chrono::seconds(120);
  start();
  ASSERT_EQ(server_->max_connections(), 3);
  auto ask = [](Raw& r) {
    r.send("GET /api/site HTTP/1.1\r\n\r\n");
    return r.answer().status;
  };
  // Each answered in turn: a has waited longest, then b, then c.
  Raw a(port()), b(port()), c(port());
  ASSERT_EQ(ask(a), 200);
  ASSERT_EQ(ask(b), 200);
  ASSERT_EQ(ask(c), 200);
  Raw d(port());
  EXPECT_EQ(ask(d), 200);
  EXPECT_TRUE(a.closed()) << "the connection waiting longest was not the one closed";
  // b asks again: now c has waited longest.
  EXPECT_EQ(ask(b), 200);
  Raw e(port());
  EXPECT_EQ(ask(e), 200);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(ask(b), 200);
  EXPECT_EQ(ask(d), 200);
  EXPECT_LE(server_->connections(), 3);
}

TEST_F(HttpLimitsTest, AConnectionBeingAnsweredIsNeverClosedForANewOne) {
  limits_.max_connections = 2;
  start();
  // Two live streams: both connections are being answered.
  Raw s1(port()), s2(port());
  for (Raw* s : {&s1, &s2}) {
    s->send("GET /api/events HTTP/1.1\r\n\r\n");
    ASSERT_EQ(s->answer().status, 200);
  }
  Raw extra(port());
  EXPECT_TRUE(extra.closed()) << "a connection beyond the bound was kept";
  // The streams go on: news reaches both.
  site::News n;
  n.kind = site::NewsKind::Round;
  n.device = "u1";
  n.round = 1;
  n.time = std::chrono::system_clock::now();
  state_.add_news(n);
  for (Raw* s : {&s1, &s2}) EXPECT_TRUE(s->wait_for("event: round")) << "a stream was cut";
}

TEST_F(HttpLimitsTest, SlowClientsHoldNoAnsweringThread) {
  limits_.answer_threads = 1;
  limits_.request_time = std::chrono::seconds(120);
  cfg_.http.max_streams = 1;
  start();
  // Far more slow clients than answering threads, each mid-head.
  std::vector<std::unique_ptr<Dripper>> slow;
  for (int i = 0; i < 24; ++i) slow.push_back(std::make_unique<Dripper>(port(), std::chrono::milliseconds(200)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them start their heads
  for (const char* path : {"/api/site", "/metrics", "/"}) {
    const Answer a = get(path);
    EXPECT_EQ(a.status, 200) << path << " did not answer beside the slow clients";
  }
}

TEST_F(HttpLimitsTest, RangesAreIgnoredAndEveryAnswerIsWhole) {
  start();
  const north::WebAsset* page = north::web_asset("/");
  ASSERT_NE(page, nullptr);
  std::string many = "bytes=0-";
  for (int i = 0; i < 30; ++i) many += ",0-";
  for (const std::string& range : {std::string("bytes=0-9"), many, std::string("bytes=99999999-"),
                                   std::string("bytes=5-1"), std::string("pages=1")}) {
    Raw r(port());
    r.send("GET / HTTP/1.1\r\nRange: " + range + "\r\nIf-Range: \"x\"\r\n\r\n");
    const Answer a = r.answer();
    EXPECT_EQ(a.status, 200) << range;
    EXPECT_EQ(a.body.size(), page->size) << range;
    EXPECT_NE(a.head.find("Accept-Ranges: none"), std::string::npos) << a.head;
  }
}

TEST_F(HttpLimitsTest, BodiesReachTheRouteWithExpectAndChunks) {
  enable_controls();
  start();
  const std::string head = "POST /api/devices/u1/control HTTP/1.1\r\nAuthorization: Bearer " +
                           cfg_.http.token + "\r\nContent-Type: application/json\r\n";
  // Expect: the intake tells the client to go on, then the body arrives
  // and is read by the route (an unknown key is reported by name).
  Raw e(port());
  const std::string body = R"({"zz":1})";
  e.send(head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(e.answer().status, 100);
  e.send(body);
  Answer a = e.answer();
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("unknown key \\\"zz\\\""), std::string::npos) << a.body;

  // A chunked body, in pieces, reaches the route whole.
  Raw c(port());
  c.send(head + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"yy\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send("4;ext=1\r\n\":1}\r\n0\r\n\r\n");
  a = c.answer();
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("unknown key \\\"yy\\\""), std::string::npos) << a.body;
}

TEST_F(HttpLimitsTest, RequestsOnOneConnectionStayInStep) {
  limits_.max_requests_per_connection = 3;
  start();
  // A GET with a body the route does not read, then two requests, all in
  // one write: each answered in order, the body never taken for a request.
  Raw r(port());
  const std::string body = "GET /nowhere HTTP/1.1\r\n\r\n";
  r.send("GET /api/site HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
         "GET /api/devices HTTP/1.1\r\n\r\n"
         "GET /api/devices/u1 HTTP/1.1\r\n\r\n");
  const Answer site = r.answer(), devices = r.answer(), one = r.answer();
  EXPECT_EQ(site.status, 200);
  EXPECT_NE(site.body.find("\"site\":\"limits\""), std::string::npos) << site.body;
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.body.substr(0, 1), "[") << devices.body;
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find("\"name\":\"u1\""), std::string::npos) << one.body;
  // The third was the connection's last.
  EXPECT_EQ(site.head.find("Connection: close"), std::string::npos);
  EXPECT_NE(one.head.find("Connection: close"), std::string::npos) << one.head;
  EXPECT_TRUE(r.closed());
}

TEST_F(HttpLimitsTest, StopReturnsPromptlyWhateverTheClientsDo) {
  limits_.request_time = std::chrono::seconds(120);
  limits_.write_time = std::chrono::seconds(120);
  start();
  Dripper slow(port(), std::chrono::milliseconds(100));
  // A live stream whose client never reads.
  Raw stream(port());
  stream.send("GET /api/events HTTP/1.1\r\n\r\n");
  // More answers than the socket buffers hold, to a client that never
  // reads: their writes wait for room.
  Raw stuck(port(), 4096);
  std::string asks;
  for (int i = 0; i < 60; ++i) asks += "GET /assets/chart.min.js HTTP/1.1\r\n\r\n";
  stuck.send(asks);
  Raw idle(port());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = Clock::now();
  server_->stop();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  // About a second by design; the bound only tells a stop that waits on
  // the clients (which would take their two minutes) from one that does not.
  EXPECT_LT(took, 20.0) << "stop() waited on the clients";
  EXPECT_TRUE(idle.closed(30));
  EXPECT_TRUE(slow.raw().closed(30));
}

}  // namespace
