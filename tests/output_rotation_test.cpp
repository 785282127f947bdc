// The events file and the driver's log under rotation: moved or deleted by
// another tool, reopened on request, and rotated by size.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "site/storage/event_log.h"
#include "site/storage/log_file.h"
#include "common/output_file.h"

namespace {

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norv_rotation_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const auto& n : files()) std::remove((dir + "/" + n).c_str());
    rmdir(dir.c_str());
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::set<std::string> files() const {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
      }
      closedir(d);
    }
    return out;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Event lines without the time stamps EventLog puts on every line.
  static std::string events_in(const std::string& p) {
    static const std::regex stamp("\"time\":\"[^\"]*\",\"unix_time\":-?[0-9.]+,");
    return std::regex_replace(slurp(p), stamp, "");
  }

  // The path is looked at no more than once a second.
  static void past_the_check() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }
  std::string dir;
};

TEST_F(RotationTest, AMovedEventsFileIsFollowedByANewOneAtThePath) {
  site::EventLog log;
  std::string err;
  ASSERT_TRUE(log.open(path("ev.jsonl"), err)) << err;
  ASSERT_TRUE(log.write("{\"n\":1}"));
  ASSERT_EQ(std::rename(path("ev.jsonl").c_str(), path("ev.jsonl.old").c_str()), 0);
  past_the_check();
  ASSERT_TRUE(log.write("{\"n\":2}"));
  EXPECT_EQ(events_in(path("ev.jsonl.old")), "{\"n\":1}\n");
  EXPECT_EQ(events_in(path("ev.jsonl")), "{\"n\":2}\n");
  // Deleted: a new file too.
  ASSERT_EQ(std::remove(path("ev.jsonl").c_str()), 0);
  past_the_check();
  ASSERT_TRUE(log.write("{\"n\":3}"));
  EXPECT_EQ(events_in(path("ev.jsonl")), "{\"n\":3}\n");
}

TEST_F(RotationTest, ReopenStartsAtThePathAtOnce) {
  site::EventLog log;
  std::string err;
  ASSERT_TRUE(log.open(path("ev.jsonl"), err)) << err;
  ASSERT_TRUE(log.write("a"));
  ASSERT_EQ(std::rename(path("ev.jsonl").c_str(), path("ev.jsonl.1").c_str()), 0);
  ASSERT_TRUE(log.reopen());
  ASSERT_TRUE(log.write("b"));
  EXPECT_EQ(slurp(path("ev.jsonl.1")), "a\n");
  EXPECT_EQ(slurp(path("ev.jsonl")), "b\n");
  // Reopening a file still in place appends to it.
  ASSERT_TRUE(log.reopen());
  ASSERT_TRUE(log.write("c"));
  EXPECT_EQ(slurp(path("ev.jsonl")), "b\nc\n");
}

TEST_F(RotationTest, ASizeLimitKeepsAFewGenerations) {
  const std::string p = path("ev.jsonl");
  std::ofstream(p) << std::string(50, 'o') << "\n";  // an older file, 51 bytes
  site::EventLog log;
  std::string err;
  ASSERT_TRUE(log.open(p, err)) << err;
  log.set_limit(100, 2);
  const std::string line(29, 'x');  // 30 bytes with its line end
  ASSERT_TRUE(log.write(line + "1"));  // 51 + 31 = 82
  ASSERT_TRUE(log.write(line + "2"));  // would be 113: rotates first
  EXPECT_EQ(files(), (std::set<std::string>{"ev.jsonl", "ev.jsonl.1"}));
  EXPECT_EQ(slurp(p + ".1"), std::string(50, 'o') + "\n" + line + "1\n");
  EXPECT_EQ(slurp(p), line + "2\n");
  for (int i = 3; i <= 9; ++i) ASSERT_TRUE(log.write(line + std::to_string(i)));
  // Three lines fit in 100 bytes; never more than two older files.
  EXPECT_EQ(files(), (std::set<std::string>{"ev.jsonl", "ev.jsonl.1", "ev.jsonl.2"}));
  EXPECT_EQ(slurp(p), line + "8\n" + line + "9\n");
  EXPECT_EQ(slurp(p + ".1"), line + "5\n" + line + "6\n" + line + "7\n");
  EXPECT_EQ(slurp(p + ".2"), line + "2\n" + line + "3\n" + line + "4\n");
  // A line longer than the limit is still written whole, in a file of its own.
  const std::string big(300, 'B');
  ASSERT_TRUE(log.write(big));
  EXPECT_EQ(slurp(p), big + "\n");
  ASSERT_TRUE(log.write("after"));
  EXPECT_EQ(slurp(p), "after\n");
  EXPECT_EQ(slurp(p + ".1"), big + "\n");
}

TEST_F(RotationTest, GenerationsShiftAndMissingOnesAreSkipped) {
  const std::string p = path("f");
  std::ofstream(p) << "new";
  std::ofstream(p + ".2") << "older";
  std::string err;
  ASSERT_TRUE(norv::rotate_generations(p, 3, err)) << err;
  EXPECT_EQ(files(), (std::set<std::string>{"f.1", "f.3"}));
  EXPECT_EQ(slurp(p + ".1"), "new");
  EXPECT_EQ(slurp(p + ".3"), "older");
  EXPECT_FALSE(norv::rotate_generations(p, 3, err));  // nothing at the path
  EXPECT_NE(err.find("cannot rotate " + p), std::string::npos) << err;
}

TEST_F(RotationTest, TheLogBehindADescriptorFollowsAMoveAndAReopen) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  site::LogFile log;
  std::string err;
  ASSERT_TRUE(log.open(path("d.log"), fd, err)) << err;
  ASSERT_EQ(::write(fd, "one\n", 4), 4);
  ASSERT_EQ(std::rename(path("d.log").c_str(), path("d.log.1").c_str()), 0);
  ASSERT_TRUE(log.follow(err)) << err;  // checked at once: the first look
  past_the_check();
  ASSERT_TRUE(log.follow(err)) << err;
  ASSERT_EQ(::write(fd, "two\n", 4), 4);
  EXPECT_EQ(slurp(path("d.log.1")), "one\n");
  EXPECT_EQ(slurp(path("d.log")), "two\n");
  ASSERT_EQ(std::rename(path("d.log").c_str(), path("d.log.2").c_str()), 0);
  ASSERT_TRUE(log.reopen(err)) << err;
  ASSERT_EQ(::write(fd, "three\n", 6), 6);
  EXPECT_EQ(slurp(path("d.log.2")), "two\n");
  EXPECT_EQ(slurp(path("d.log")), "three\n");
  ::close(fd);
}

TEST_F(RotationTest, AFileThatFailedIsTriedAgainAtThePath) {
  const std::string p = path("ev.jsonl");
  if (::symlink("/dev/full", p.c_str()) != 0) GTEST_SKIP() << "no symlink to /dev/full";
  site::EventLog log;
  std::string err;
  if (!log.open(p, err)) GTEST_SKIP() << err;
  EXPECT_FALSE(log.write(std::string(100, 'x')));
  EXPECT_NE(log.error().find("No space left on device"), std::string::npos) << log.error();
  // Room again (the link replaced by a file): the next look reopens.
  std::ofstream(path("fresh")) << "";
  ASSERT_EQ(std::rename(path("fresh").c_str(), p.c_str()), 0);
  past_the_check();
  EXPECT_TRUE(log.write("{\"n\":1}"));
  EXPECT_EQ(events_in(p), "{\"n\":1}\n");
}

}  // namespace
