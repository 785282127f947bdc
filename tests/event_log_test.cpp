// JSON text of the events file and of the status lines: escaping, numbers,
// hex, and the shape of each event.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/json_text.h"
#include "site/storage/event_log.h"
#include "common/json_out.h"
#include "site/state/link_state.h"

namespace {

using norvtest::strict_json;

TEST(JsonOut, StringsEscapeWhatJsonNeedsAndKeepUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Input that is not valid UTF-8 is replaced byte by byte with U+FFFD (EF BF BD): two marks for
  // the cut-off E4 BA, three for the surrogate ED A0 80, four for F4 90 80 80. The string with a
  // NUL is built with its length, 5, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f\x7f", "\"\\u001f\\u007f\""},
      {"交流输入停电", "\"交流输入停电\""},
      {"\xF0\x9F\x94\x8B", "\"\xF0\x9F\x94\x8B\""},      // four-byte sequence kept
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},                  // stray byte
      {"\xE4\xBA", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},      // cut-off sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},      // overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    const std::string j = norv::json_string(c.in);
    EXPECT_EQ(j, c.out);
    // And a JSON reader takes it back.
    Json::Value v = strict_json("[" + j + "]");
    EXPECT_TRUE(v[0].isString());
  }
}

// json_number and float_text agree on finite values and part at NaN and the infinities: JSON has
// no number for these, so the first gives null while the second names them.
TEST(JsonOut, FloatsInShortestFormAndNullWithoutJsonForm) {
  struct Case {
    float v;
    const char* json;
    const char* text;
  };
  // 54.2f is really about 54.2000008. Printing it through a double with many digits would show
  // that tail; the shortest text that still reads back as the same float is 54.2.
  const std::vector<Case> cases = {
      {53.5f, "53.5", "53.5"},
      {54.2f, "54.2", "54.2"},
      {230.0f, "230", "230"},
      {-0.1f, "-0.1", "-0.1"},
      {0.0f, "0", "0"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "nan"},
      {std::numeric_limits<float>::infinity(), "null", "inf"},
      {-std::numeric_limits<float>::infinity(), "null", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norv::json_number(c.v), c.json);
    EXPECT_EQ(norv::float_text(c.v), c.text);
  }
  // The shortest form reads back as the same float.
  for (float v : {1.0e-7f, 3.4028235e38f, 1.17549435e-38f, 123456.789f}) {
    const std::string t = norv::json_number(v);
    // Exact equality is meant here, with no tolerance. The values include the largest finite float
    // and the smallest normal one, where a digit too few would change the result.
    EXPECT_EQ(std::strtof(t.c_str(), nullptr), v) << t;
  }
}

TEST(JsonOut, HexBothWays) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(norv::hex_string(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(norv::hex_string(bytes, 0), "");

  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Digits may be in either case and blanks may stand between pairs, but not inside one: "01 02"
  // is two bytes, "0 1" is refused. Empty text is valid and gives no bytes.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"000fA5ff", true, std::string("\x00\x0f\xa5\xff", 4)},
      {"01 02\t03", true, "\x01\x02\x03"},
      {"1", false, ""},
      {"0 1", false, ""},
      {"zz", false, ""},
      {"01:02", false, ""},
  };
  for (const auto& c : cases) {
    // Starting with content shows that a successful parse replaces it: the empty text has to leave
    // an empty string, not "junk". After a refusal the content of out is not checked.
    std::string out = "junk";
    EXPECT_EQ(norv::parse_hex(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

TEST(EventLog, EachEventHasItsFields) {
  // The zero in the middle shows that the record is written by its length and not as a C string,
  // and 0x01 that a leading zero digit is kept.
  const unsigned char rec[] = {0x01, 0x00, 0xab};
  Json::Value v = strict_json(site::events::publish(5535, rec, sizeof rec));
  EXPECT_EQ(v["event"].asString(), "publish");
  EXPECT_EQ(v["data_id"].asInt(), 5535);
  EXPECT_EQ(v["size"].asInt(), 3);
  EXPECT_EQ(v["record"].asString(), "0100ab");

  v = strict_json(site::events::alarm(2, "ac", "220600140010", "1", "交流输入停电", true, 7));
  EXPECT_EQ(v["event"].asString(), "alarm");
  EXPECT_EQ(v["level"].asInt(), 2);
  EXPECT_EQ(v["key"].asString(), "ac");
  EXPECT_EQ(v["signal_id"].asString(), "220600140010");
  EXPECT_EQ(v["value"].asString(), "1");
  EXPECT_EQ(v["name"].asString(), "交流输入停电");
  EXPECT_TRUE(v["active"].isBool());
  EXPECT_TRUE(v["active"].asBool());
  EXPECT_EQ(v["number"].asInt(), 7);
  // 65535 is the top of an unsigned 16-bit number and has to come out as itself, not as -1.
  v = strict_json(site::events::alarm(0, "k", "s", "", "", false, 65535));
  EXPECT_FALSE(v["active"].asBool());
  EXPECT_EQ(v["number"].asInt(), 65535);

  // A query event carries either "value" or "error", so a reader can tell the outcomes apart by
  // which member is there. A NaN value is still the first kind, with null for the number.
  v = strict_json(site::events::query_value("out_v", 53.5f));
  EXPECT_EQ(v["key"].asString(), "out_v");
  EXPECT_DOUBLE_EQ(v["value"].asDouble(), 53.5);
  EXPECT_FALSE(v.isMember("error"));
  v = strict_json(site::events::query_value("out_v", std::nanf("")));
  EXPECT_TRUE(v["value"].isNull());
  v = strict_json(site::events::query_error("bad", "不支持变量"));
  EXPECT_EQ(v["error"].asString(), "不支持变量");
  EXPECT_FALSE(v.isMember("value"));

  // The literal holds zero bytes, so its length is passed by hand: all five bytes have to reach
  // "data", not just the one before the first zero.
  v = strict_json(site::events::command(0x42, 0x48, reinterpret_cast<const unsigned char*>("\xdc\x00\x00\x56\x42"), 5));
  EXPECT_EQ(v["cid1"].asInt(), 0x42);
  EXPECT_EQ(v["cid2"].asInt(), 0x48);
  EXPECT_EQ(v["data"].asString(), "dc00005642");
  // A null pointer goes with length 0, for an answer without data; "data" is then an empty string
  // rather than null.
  v = strict_json(site::events::answer(0x41, 0, nullptr, 0));
  EXPECT_EQ(v["rtn"].asInt(), 0);
  EXPECT_EQ(v["data"].asString(), "");
  // The kind is written as a lower-case word, and the quotes inside the detail have to be escaped
  // for the line to parse.
  v = strict_json(site::events::error(TransportErrorKind::Timeout, "no complete \"answer\""));
  EXPECT_EQ(v["event"].asString(), "error");
  EXPECT_EQ(v["kind"].asString(), "timeout");
  EXPECT_EQ(v["detail"].asString(), "no complete \"answer\"");
  v = strict_json(site::events::cache("/tmp/c.bin", 1712, true));
  EXPECT_EQ(v["size"].asInt(), 1712);
  EXPECT_TRUE(v["loaded"].asBool());
}

TEST(EventLog, ControlOutputOnlyWhenFourBytesCameBack) {
  struct Case {
    int out_len;
    long long output;
    bool has_output;
  };
  // The output counts when exactly four bytes came back. With 0 or 3 bytes the number passed in,
  // 99 or 1, must not appear and the member is null. The -1 with four bytes shows that a negative
  // output is a value, not a sign for none.
  const std::vector<Case> cases = {{4, 1, true}, {4, -1, true}, {0, 99, false}, {3, 1, false}};
  for (const auto& c : cases) {
    Json::Value v = strict_json(site::events::control(300, std::string("\x01\x02", 2), -1, c.out_len,
                                                  c.output));
    EXPECT_EQ(v["event"].asString(), "control");
    EXPECT_EQ(v["code"].asInt(), 300);
    EXPECT_EQ(v["input"].asString(), "0102");
    EXPECT_EQ(v["result"].asInt(), -1);
    if (c.has_output)
      EXPECT_EQ(v["output"].asInt64(), c.output);
    else
      EXPECT_TRUE(v["output"].isNull()) << c.out_len;
  }
}

TEST(EventLog, LogAppendsWholeLines) {
  char dir[] = "/tmp/norv_events_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/e.jsonl";
  {
    // The temporary stream is closed at the end of this statement, so the earlier line is in the
    // file before the log opens it.
    std::ofstream(path) << "{\"event\":\"earlier\"}\n";
  }
  {
    // The log lives in its own block, so it is gone before the file is read back.
    site::EventLog log;
    std::string err;
    ASSERT_TRUE(log.open(path, err)) << err;
    EXPECT_TRUE(log.write("{\"a\":1}"));
    EXPECT_TRUE(log.write("{\"b\":2}"));
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // What was there stays; each new line is whole, and stamped.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"event\":\"earlier\"}");
  const Json::Value a = strict_json(lines[1]);
  const Json::Value b = strict_json(lines[2]);
  EXPECT_EQ(a["a"].asInt(), 1);
  EXPECT_EQ(b["b"].asInt(), 2);
  EXPECT_TRUE(a["time"].isString());
  // The two stamps differ in type: "time" is text, "unix_time" a JSON number with a fraction.
  EXPECT_TRUE(b["unix_time"].isDouble());

  // After a failed open the object can still be called: write() returns false.
  site::EventLog bad;
  std::string err;
  EXPECT_FALSE(bad.open(std::string(dir) + "/no/such/dir/e.jsonl", err));
  EXPECT_NE(err.find("cannot open events file"), std::string::npos) << err;
  EXPECT_FALSE(bad.write("{}"));
  // The file has to go first, since rmdir removes empty directories only.
  std::remove(path.c_str());
  rmdir(dir);
}

// A disk with room for part of a line only (a file size limit acts the
// same way): the part is taken back, and once there is room the next line
// starts where the last whole one ended.
TEST(EventLog, ALinePartlyWrittenIsTakenBack) {
  char dir[] = "/tmp/norv_events_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/e.jsonl";
  site::EventLog log;
  std::string err;
  ASSERT_TRUE(log.open(path, err)) << err;
  ASSERT_TRUE(log.write("{\"a\":1}"));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The size with one whole line in the file, to which the failed write below has to bring it
  // back.
  const off_t whole = st.st_size;

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit room = before;
  // Ten bytes of room for a line of more than 300, so its beginning fits and the rest does not.
  // Just the soft limit is lowered; the hard one stays, so the old value can be set again
  // afterwards.
  room.rlim_cur = static_cast<rlim_t>(whole + 10);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that the log can handle.
  void (*was)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &room), 0);
  // The result is kept and checked later, so that no assertion runs while the limit is in force.
  // The limit holds for the whole process and would also hit test output sent to a file.
  const bool wrote = log.write("{\"b\":\"" + std::string(300, 'x') + "\"}");
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, was);
  EXPECT_FALSE(wrote);
  EXPECT_NE(log.error().find("cannot write events file"), std::string::npos) << log.error();
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, whole) << "the part of the line that fitted was left in the file";

  // The limit is lifted by now. With the part of "b" taken back, the line for "c" follows the one
  // for "a" directly, so the file has two lines and both parse.
  ASSERT_TRUE(log.reopen());
  EXPECT_TRUE(log.write("{\"c\":3}"));
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(strict_json(lines[0])["a"].asInt(), 1);
  EXPECT_EQ(strict_json(lines[1])["c"].asInt(), 3);
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(EventLog, AFullDiskShowsAsAnErrorOnce) {
  site::EventLog log;
  std::string err;
  // On Linux /dev/full opens normally and fails writes with "no space left", which gives a full
  // disk without filling one. Where it cannot be opened the test is skipped, not failed.
  if (!log.open("/dev/full", err)) GTEST_SKIP() << "no /dev/full: " << err;
  // stdio buffers; the flush after each line reports the failure.
  EXPECT_FALSE(log.write(std::string(100, 'x')));
  EXPECT_NE(log.error().find("cannot write events file"), std::string::npos) << log.error();
  // A short line after the failure is refused as well.
  EXPECT_FALSE(log.write("{}"));
}

}  // namespace

namespace {

TEST(EventLog, TheOtherHostCalls) {
  Json::Value v = strict_json(site::events::history(7, 1712, 12));
  EXPECT_EQ(v["event"].asString(), "history");
  EXPECT_EQ(v["data_id"].asInt(), 7);
  EXPECT_EQ(v["row"].asInt(), 12);
  // A negative row stands for no row number and is written as null, where 12 above stays a number.
  EXPECT_TRUE(strict_json(site::events::history(7, 1712, -1))["row"].isNull());
  EXPECT_EQ(strict_json(site::events::reset())["event"].asString(), "reset");
  // One rule with all its fields set and one with a NaN value, which has to become null without
  // spoiling the array. An empty batch, further down, still has a "rules" array, of size 0.
  std::vector<rule_value> rules(2);
  rules[0].key = "k";
  rules[0].signal_id = "s";
  rules[0].value = 1.5f;
  rules[0].level = 2;
  rules[1].value = std::nanf("");
  v = strict_json(site::events::batch(rules));
  ASSERT_EQ(v["rules"].size(), 2u);
  EXPECT_EQ(v["rules"][0]["key"].asString(), "k");
  // 1.5 and 3.25 are exact in binary, so a float written as text and read as a double compares
  // equal.
  EXPECT_DOUBLE_EQ(v["rules"][0]["value"].asDouble(), 1.5);
  EXPECT_EQ(v["rules"][0]["level"].asInt(), 2);
  EXPECT_TRUE(v["rules"][1]["value"].isNull());
  EXPECT_EQ(strict_json(site::events::batch({}))["rules"].size(), 0u);
  v = strict_json(site::events::threshold("ao1", "", 3.25f, 1));
  EXPECT_EQ(v["name"].asString(), "ao1");
  EXPECT_EQ(v["flag"].asInt(), 1);
  v = strict_json(site::events::ao_report("ao1", 3.25f));
  EXPECT_DOUBLE_EQ(v["value"].asDouble(), 3.25);
}

// Every event carries its time twice: local ISO 8601 with milliseconds and
// the UTC offset, and seconds since 1970; "event" stays the first member.
TEST(EventLog, EveryEventIsStampedAfterItsName) {
  // POSIX zone strings count hours west of UTC as positive, so "CST-8" is eight hours east.
  // tzset() makes the C library read the changed variable.
  setenv("TZ", "CST-8", 1);  // UTC+8, a POSIX zone (no zone files needed)
  tzset();
  // 2024-05-17 01:03:58.042 UTC
  const norv::WallClock::time_point t{std::chrono::milliseconds(1715907838042LL)};
  struct Case {
    std::string line;
    std::string stamped;
  };
  const std::string stamp =
      "\"time\":\"2024-05-17T09:03:58.042+08:00\",\"unix_time\":1715907838.042";
  // The stamp goes right after "event" where the line begins with it, and otherwise directly after
  // the opening brace. The empty object checks the comma: there is nothing after the stamp, so
  // none may follow it.
  const std::vector<Case> cases = {
      {site::events::reset(), "{\"event\":\"reset\"," + stamp + "}"},
      {site::events::command(0x41, 0x41, nullptr, 0),
       "{\"event\":\"command\"," + stamp + ",\"cid1\":65,\"cid2\":65,\"data\":\"\"}"},
      {"{\"a\":1}", "{" + stamp + ",\"a\":1}"},
      {"{}", "{" + stamp + "}"},
  };
  for (const Case& c : cases) {
    const std::string out = site::events::stamped(c.line, t);
    EXPECT_EQ(out, c.stamped);
    const Json::Value v = strict_json(out);
    EXPECT_DOUBLE_EQ(v["unix_time"].asDouble(), 1715907838.042) << out;
  }
  // cid1 and cid2 stay numbers.
  const Json::Value cmd = strict_json(site::events::stamped(
      site::events::command(0x42, 0x44, nullptr, 0), t));
  EXPECT_TRUE(cmd["cid1"].isInt());
  EXPECT_EQ(cmd["cid2"].asInt(), 0x44);
  // West of UTC, and a time before 1970 keeps whole milliseconds.
  setenv("TZ", "BRT3", 1);  // UTC-3
  tzset();
  EXPECT_EQ(norv::iso_local_time(t), "2024-05-16T22:03:58.042-03:00");
  // -1500 ms lies between two whole seconds. Rounding down to -2 and appending the 500 ms left
  // over would give -2.500, so the sign has to be handled apart from the digits.
  EXPECT_EQ(norv::unix_time_text(norv::WallClock::time_point{std::chrono::milliseconds(-1500)}),
            "-1.500");
  EXPECT_EQ(norv::clock_time_text(t), "22:03:58");
  // The zone belongs to the whole process. Without this, tests that run later would still be in
  // UTC-3.
  unsetenv("TZ");
  tzset();
}

TEST(EventLog, LinesMadeIntoAKeptBufferAreTheLinesMadeAfresh) {
  // The site host makes every line of a round into buffers it keeps: each
  // line replaces what the buffer held, whatever its length.
  const unsigned char rec[] = {1, 2, 3, 0xAB};
  // The quote in the first signal_id makes the buffer form go through the escaping too, and two
  // rules make it write a separator.
  const std::vector<rule_value> rules = {{"k1", "s\"1", 1.5f, 2}, {"k2", "s2", -0.25f, 1}};
  // A form that appended, or overwrote just the beginning, would leave some of the 300 characters
  // behind. The calls below go on with the same buffer, so each starts with the line before it.
  std::string buf(300, 'x');  // longer than any line below
  site::events::alarm(buf, 1, "key", "0105", "27.5", "名字 \"q\"", true, 3);
  EXPECT_EQ(buf, site::events::alarm(1, "key", "0105", "27.5", "名字 \"q\"", true, 3));
  site::events::publish(buf, 7, rec, sizeof rec);
  EXPECT_EQ(buf, site::events::publish(7, rec, sizeof rec));
  site::events::command(buf, 0x40, 0x41, rec, 1);
  EXPECT_EQ(buf, site::events::command(0x40, 0x41, rec, 1));
  site::events::answer(buf, 0x42, 0, rec, sizeof rec);
  EXPECT_EQ(buf, site::events::answer(0x42, 0, rec, sizeof rec));
  // row < 0 is passed as the last argument too, so -1 covers a dropped record with no row and 12 a
  // kept one.
  for (const long long row : {-1LL, 12LL}) {
    site::events::history(buf, 9, 1712, row, row < 0);
    EXPECT_EQ(buf, site::events::history(9, 1712, row, row < 0));
  }
  site::events::batch(buf, rules);
  EXPECT_EQ(buf, site::events::batch(rules));
  site::events::reset(buf);
  EXPECT_EQ(buf, site::events::reset());
  const norv::WallClock::time_point t{std::chrono::milliseconds(1715907838042LL)};
  std::string stamped(500, 'y');
  // The lines cover an event, an empty object, an object without "event" and text that is no
  // object. For the last one the test asks just that both forms agree, not what they give.
  for (const std::string& line : {site::events::alarm(1, "k", "s", "v", "n", false, 0),
                                  std::string("{}"), std::string("{\"a\":1}"),
                                  std::string("not json")}) {
    site::events::stamped(line, t, stamped);
    EXPECT_EQ(stamped, site::events::stamped(line, t)) << line;
  }
  // The append functions are the opposite of the forms above: what the string already holds stays
  // in front, so "ab" is followed by 010203ab.
  std::string hex = "ab";
  norv::append_hex(hex, rec, sizeof rec);
  EXPECT_EQ(hex, "ab010203ab");
  std::string quoted = "x=";
  norv::append_json_string(quoted, "a\"b\n");
  EXPECT_EQ(quoted, "x=" + norv::json_string("a\"b\n"));
}

TEST(EventLog, LinkEventCarriesTheStateMembers) {
  site::LinkTracker tr(15);
  const site::Moment m{};
  // Three timeouts reported with no good round before them: the state reads "stalled", the count
  // is 3 and the last good round is null. The state passes through status(), link_json() and the
  // link event, so this checks the chain as a whole.
  tr.timeouts(m, 3, true);
  const Json::Value v =
      strict_json(site::events::link(site::link_json(tr.status(m))));
  EXPECT_EQ(v["event"].asString(), "link");
  EXPECT_EQ(v["state"].asString(), "stalled");
  EXPECT_EQ(v["timeouts_in_row"].asInt(), 3);
  EXPECT_TRUE(v["last_good_round"].isNull());
}

}  // namespace

namespace {

TEST(EventLog, LineEventsSayWhichLineWhatAndHowOften) {
  // The flag picks the state, false for "lost" and true for "open". The quotes in the detail have
  // to survive the JSON text.
  Json::Value v = strict_json(site::events::line("line bus (tcp:127.0.0.1:4001)", false, 3,
                                                 "connection \"reset\" by peer"));
  EXPECT_EQ(v["event"].asString(), "line");
  EXPECT_EQ(v["line"].asString(), "line bus (tcp:127.0.0.1:4001)");
  EXPECT_EQ(v["state"].asString(), "lost");
  EXPECT_EQ(v["count"].asInt64(), 3);
  EXPECT_EQ(v["detail"].asString(), "connection \"reset\" by peer");
  // The count is larger than 32 bits can hold and has to come through whole. An empty detail
  // leaves the member out instead of writing "".
  v = strict_json(site::events::line("l", true, 1234567890123LL, ""));
  EXPECT_EQ(v["state"].asString(), "open");
  EXPECT_EQ(v["count"].asInt64(), 1234567890123LL);
  EXPECT_FALSE(v.isMember("detail"));
  // The first ten each, then every tenth.
  std::vector<long long> written;
  for (long long n = 1; n <= 1000; ++n)
    if (site::events::worth_writing(n)) written.push_back(n);
  // Ten from 1 to 10, then 20, 30 and so on up to 1000, which is 99 more. 10 belongs to both rules
  // but is written once.
  ASSERT_EQ(written.size(), 10u + 99u);
  for (long long n = 1; n <= 10; ++n) EXPECT_EQ(written[n - 1], n);
  // Index 10 gives 20 and the last index, 108, gives 20 + 10 * 98 = 1000.
  for (std::size_t i = 10; i < written.size(); ++i) EXPECT_EQ(written[i], 20 + 10 * static_cast<long long>(i - 10));
}

TEST(EventLog, CacheAndHistoryEventsSayWhyAndWhatWasLost) {
  Json::Value v = strict_json(site::events::cache("c.bin", 1776, true));
  EXPECT_TRUE(v["loaded"].asBool());
  EXPECT_FALSE(v.isMember("reason"));
  // The reason appears when one is given, with its quotes escaped; the loaded cache above has no
  // such member.
  v = strict_json(site::events::cache("c.bin", 1776, false, "too old (\"x\")"));
  EXPECT_FALSE(v["loaded"].asBool());
  EXPECT_EQ(v["reason"].asString(), "too old (\"x\")");
  // A dropped record has a null row and "dropped" set to true. For a kept one the member is left
  // out, not written as false, so readers have to take its absence as no loss.
  v = strict_json(site::events::history(7, 1712, -1, true));
  EXPECT_TRUE(v["row"].isNull());
  EXPECT_TRUE(v["dropped"].asBool());
  EXPECT_FALSE(strict_json(site::events::history(7, 1712, 3)).isMember("dropped"));
}

}  // namespace
