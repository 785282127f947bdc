// The norv-sim program: options, output for people and for machines,
// refusals with a one-line reason, serving a host, and a clean exit on
// SIGINT / SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/sim_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// norv-sim run as a child process with its output on pipes.
class Program {
 public:
  // Starts the child and keeps the read ends of its two pipes. The output buffers fill only while
  // line() or wait() is reading, so a test calls wait() before it judges out() or err() as a
  // whole.
  explicit Program(const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec drops the original pipe ends in the child when norv-sim starts. The copies
    // that dup2 makes on 1 and 2 do not inherit the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      const std::string bin = std::string(NORV_BIN_DIR) + "/norv-sim";
      argv.push_back(const_cast<char*>(bin.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which exit would run and flush a second time. No test expects 127, so a
      // program that cannot be started fails its status check.
      _exit(127);
    }
    // The parent must give up the write ends: a pipe reports its end only when no writer is left,
    // and line() would otherwise sit out its whole time-out after the child has gone.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // Covers a test that left early on a failed assertion. A child already collected by wait()
    // must not be killed, because its process number may have been given to another process.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // The next line of standard output ("" after the time-out or at the end).
  std::string line(int timeout_ms = 10000) {
    // The deadline is set once, so output trickling in without a newline cannot extend the wait.
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        const std::string l = out_buf_.substr(0, nl);
        // The line is taken out of the buffer with its newline. What was read beyond it stays for
        // the next call, and out() later shows only what no call has taken.
        out_buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      // Time-out and end of output look the same to the caller. An unfinished last line is not
      // returned but stays in the buffer, where out() can show it.
      if (left <= 0 || !read_into(out_, out_buf_, static_cast<int>(left))) return "";
    }
  }

  void signal(int sig) { kill(pid_, sig); }

  // Waits for the exit; returns the exit status (-1 on a signal or time-out)
  // and collects the remaining output.
  int wait(int timeout_ms = 20000) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    // The pipes are emptied while waiting: a child whose pipe is full blocks in its write and
    // would never exit. The 20 ms poll on standard output also paces the loop. On a time-out
    // reaped_ stays false, so the destructor still kills the child.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) return -1;
      read_into(out_, out_buf_, 20);
      read_into(err_, err_buf_, 0);
    }
    reaped_ = true;
    // Output written just before the exit may still be in the pipes. Each call takes at most 4096
    // bytes, so both are read until nothing more comes.
    while (read_into(out_, out_buf_, 0)) {
    }
    while (read_into(err_, err_buf_, 0)) {
    }
    // A child ended by the signal itself gives -1. The tests that send SIGTERM or SIGINT and
    // expect 0 thus show that the program caught the signal and left on its own.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& out() const { return out_buf_; }
  const std::string& err() const { return err_buf_; }

 private:
  // Makes one poll and at most one read. True means that bytes were added; a time-out, a closed
  // pipe and an error all give false.
  static bool read_into(int fd, std::string& buf, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char b[4096];
    const ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return false;
    buf.append(b, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
  // err_buf_ is filled by wait() alone, so err() is empty before that call.
  std::string out_buf_, err_buf_;
};

// Counts newline characters, so text after the last newline is not a line: "a\nb" gives 1. A
// refusal must therefore end its message with a newline to pass as one line.
int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(SimProgram, HelpAndList) {
  Program help({"--help"});
  EXPECT_EQ(help.wait(), 0);
  for (const char* opt : {"--pty", "--tcp", "--scenario", "--list-scenarios", "--address", "--baud", "--log",
                          "--json", "--allow-remote", "--version", "--unit", "Exit status"})
    EXPECT_NE(help.out().find(opt), std::string::npos) << opt;

  Program list({"--list-scenarios"});
  EXPECT_EQ(list.wait(), 0);
  for (const char* name : {"default", "ac-outage", "module-faults", "two-dc", "forty-modules", "faulty-line"})
    EXPECT_NE(list.out().find(std::string(name) + " "), std::string::npos) << name;
  // As many lines as names above, so a new built-in scenario has to be added to this test.
  EXPECT_EQ(count_lines(list.out()), 6);

  Program json({"--list-scenarios", "--json"});
  EXPECT_EQ(json.wait(), 0);
  const std::string first = json.out().substr(0, json.out().find('\n'));
  // rfind from position 0 can match only at the very start, which makes it a test for a prefix.
  EXPECT_EQ(first.rfind(R"({"description":)", 0), 0u) << first;
}

// Exit status 2 for a bad command line or a scenario that cannot be had, 1
// for a resource that cannot be used; option values are quoted.
TEST(SimProgram, RefusalsGiveOneLineAndTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // A file that exists but holds no scenario, so the refusal comes from its content; the path in
  // /nonexistent-dir covers a file that cannot be opened.
  const std::string bad_file = std::string(NORV_SOURCE_DIR) + "/CMakeLists.txt";
  // Each message is only a part of the line expected on standard error, unlike the whole reasons
  // compared in the options test.
  const Case cases[] = {
      {{"--scenario", "nowhere"}, 2, "no built-in scenario of that name"},
      {{"--scenario", "/nonexistent-dir/s.json"}, 2, "/nonexistent-dir/s.json"},
      {{"--scenario", bad_file, "--check"}, 2, "CMakeLists.txt"},
      {{"--tcp", "0.0.0.0:0"}, 2, "--allow-remote"},
      {{"--tcp", "127.0.0.1"}, 2, "--tcp \"127.0.0.1\": expected HOST:PORT"},
      {{"--tcp", "127.0.0.1:99999"}, 2, "--tcp \"127.0.0.1:99999\": expected HOST:PORT with PORT 0 to 65535"},
      {{"--address", "256"}, 2, "--address \"256\": expected a number from 0 to 255"},
      {{"--baud", "fast"}, 2, "--baud \"fast\": expected a positive number"},
      {{"--baud=0"}, 2, "--baud \"0\""},
      {{"--frobnicate"}, 2, "unknown option \"--frobnicate\" (see --help)"},
      {{"stray"}, 2, "unexpected argument \"stray\""},
      {{"--json=yes"}, 2, "--json takes no value"},
      {{"--scenario"}, 2, "--scenario needs a value"},
      {{"--pty", "--tcp", "127.0.0.1:0"}, 2, "--pty and --tcp exclude each other"},
      {{"--tcp", "127.0.0.1:0", "--pty"}, 2, "--pty and --tcp exclude each other"},
      {{"--allow-remote"}, 2, "--allow-remote works only with --tcp"},
      {{"--list-scenarios", "--check"}, 2, "--list-scenarios"},
      {{"--log", "/nonexistent-dir/x.log", "--tcp", "127.0.0.1:0"}, 1, "cannot open log file"},
      {{"--unit", "1:default", "--unit", "2:two-dc", "--unit", "1:ac-outage"}, 2,
       "--unit: address 1 is taken twice (units 1:default and 1:ac-outage)"},
      {{"--unit", "256:default"}, 2, "--unit \"256:default\": expected ADDR or ADDR:SCENARIO"},
      {{"--unit", "1:nowhere"}, 2, "--unit \"1:nowhere\": scenario \"nowhere\""},
      {{"--unit", "1:"}, 2, "no scenario after the colon"},
      {{"--unit"}, 2, "--unit needs a value"},
      {{"--unit", "1", "--scenario", "two-dc"}, 2, "it takes no --scenario or --address"},
      {{"--address", "3", "--unit", "1"}, 2, "it takes no --scenario or --address"},
      {{"--list-scenarios", "--unit", "1"}, 2, "--list-scenarios"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Program p(c.args);
    EXPECT_EQ(p.wait(), c.status) << p.err();
    EXPECT_EQ(p.err().rfind("norv-sim: ", 0), 0u) << p.err();
    EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
    EXPECT_EQ(count_lines(p.err()), 1) << p.err();
    // Standard output carries the endpoint line that a host reads, so a refusal must put nothing
    // there.
    EXPECT_TRUE(p.out().empty()) << p.out();
  }
}

TEST(SimProgram, ATcpPortInUseIsAResource) {
  Program first({"--tcp", "127.0.0.1:0"});
  const std::string line = first.line();
  ASSERT_EQ(line.rfind("tcp 127.0.0.1:", 0), 0u) << line << first.err();
  Program second({"--tcp", line.substr(4)});
  EXPECT_EQ(second.wait(), 1) << second.err();
  EXPECT_NE(second.err().find("cannot listen on " + line.substr(4)), std::string::npos) << second.err();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(SimProgram, CheckReportsTheScenario) {
  Program ok({"--scenario", "forty-modules", "--check"});
  // No signal is sent: --check reports and exits by itself.
  EXPECT_EQ(ok.wait(), 0);
  EXPECT_NE(ok.out().find("40 modules"), std::string::npos) << ok.out();
  const std::string file = std::string(NORV_SOURCE_DIR) + "/sim/scenarios/two-dc.json";
  Program f({"--scenario", file, "--check", "--json"});
  EXPECT_EQ(f.wait(), 0);
  EXPECT_NE(f.out().find(R"("dc_units":2)"), std::string::npos) << f.out();
}

TEST(SimProgram, CheckReportsEveryUnit) {
  Program p({"--unit", "1:forty-modules", "--unit", "7:two-dc", "--check"});
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.out().find("unit 1 forty-modules: ok (2 AC inputs, 40 modules"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("unit 7 two-dc: ok (2 AC inputs, 6 modules, 2 DC units"), std::string::npos) << p.out();
  // One line for each unit and no endpoint line.
  EXPECT_EQ(count_lines(p.out()), 2);
}

// Two units on one TCP line: the first line lists them, each address gets
// its own unit's answer (two-dc's DC answer carries its count byte of 2),
// another address none, and the log names the unit of every answer.
TEST(SimProgram, UnitsShareOneLine) {
  Program p({"--tcp", "127.0.0.1:0", "--json", "--log", "-", "--unit", "1:default", "--unit", "5:two-dc"});
  // With "--log -" the log shares standard output with the endpoint line, so the endpoint has to
  // be read first.
  const std::string first = p.line();
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  ASSERT_TRUE(r->parse(first.data(), first.data() + first.size(), &v, &errs)) << first << p.err();
  ASSERT_TRUE(v["tcp"].isString()) << first;
  ASSERT_EQ(v["units"].size(), 2u) << first;
  EXPECT_EQ(v["units"][1]["address"].asInt(), 5);
  EXPECT_EQ(v["units"][1]["scenario"].asString(), "two-dc");
  std::string err;
  auto port = make_port("tcp:" + v["tcp"].asString(), err);
  ASSERT_TRUE(port) << err;
  ASSERT_TRUE(port->open(9600)) << port->error();
  struct Ask {
    unsigned char adr;
    int count_byte;  // the DC answer's second INFO byte; -1: not checked
  };
  // The units are asked in another order than they were given, and address 4 belongs to neither.
  // Its silence always costs the full wait, hence 400 ms there, while a real answer may take up to
  // 5 s on a slow machine.
  for (const Ask& a : {Ask{5, 2}, Ask{1, -1}, Ask{4, -1}}) {
    SCOPED_TRACE(int(a.adr));
    const norvtest::Exchange ex =
        norvtest::round_trip(*port, norvtest::command(0x42, 0x41, {}, 0x20, a.adr), a.adr == 4 ? 400 : 5000);
    EXPECT_EQ(ex.got, a.adr != 4);
    if (!ex.got) continue;
    EXPECT_EQ(ex.result.frame.adr, a.adr);
    ASSERT_GE(ex.result.frame.info.size(), 2u);
    // default has no count byte: its second byte is the first of the voltage.
    if (a.count_byte >= 0) {
      EXPECT_EQ(ex.result.frame.info[1], a.count_byte);
    }
  }
  port->close();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // The log lines after the endpoint line.
  int answers = 0;
  std::size_t start = p.out().find('\n') + 1;
  for (std::size_t end; (end = p.out().find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string l = p.out().substr(start, end - start);
    ASSERT_TRUE(r->parse(l.data(), l.data() + l.size(), &v, &errs)) << l;
    if (v["kind"].asString() != "answer") continue;
    ++answers;
    EXPECT_EQ(v["unit"], v["adr"]) << l;
  }
  // Addresses 5 and 1 answered once each; the command for address 4 adds no answer.
  EXPECT_EQ(answers, 2) << p.out();
}

TEST(SimProgram, TcpServesAndStopsOnSigterm) {
  Program p({"--tcp", "127.0.0.1:0", "--log", "-", "--scenario", "ac-outage"});
  const std::string first = p.line();
  ASSERT_EQ(first.rfind("tcp 127.0.0.1:", 0), 0u) << first << p.err();
  std::string err;
  auto port = make_port("tcp:" + first.substr(4), err);
  ASSERT_TRUE(port) << err;
  ASSERT_TRUE(port->open(9600)) << port->error();
  const norvtest::Exchange ex = norvtest::round_trip(*port, norvtest::command(0x40, 0x41, {1}));
  ASSERT_TRUE(ex.got);
  // In an answer this byte holds the return code, and 0 means normal.
  EXPECT_EQ(ex.result.frame.cid2, 0);
  port->close();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // wait() has collected the log by now; the endpoint line is no longer in out(), as line() took
  // it.
  EXPECT_NE(p.out().find("command"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("answer     40 RTN 00"), std::string::npos) << p.out();
}

TEST(SimProgram, PtyWithJsonLogStopsOnSigint) {
  // Neither --pty nor --tcp is given, and the program opens a pseudo-terminal, whose path goes to
  // make_port without the "tcp:" prefix.
  Program p({"--json", "--log", "-", "--address", "4"});
  const std::string first = p.line();
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  ASSERT_TRUE(r->parse(first.data(), first.data() + first.size(), &v, &errs)) << first << p.err();
  ASSERT_TRUE(v["pty"].isString()) << first;
  std::string err;
  auto port = make_port(v["pty"].asString(), err);
  ASSERT_TRUE(port) << err;
  ASSERT_TRUE(port->open(9600)) << port->error();
  const norvtest::Exchange ex = norvtest::round_trip(*port, norvtest::command(0x41, 0x41, {}, 0x20, 4));
  ASSERT_TRUE(ex.got);
  EXPECT_EQ(ex.result.frame.adr, 4);
  // The log lines of that command and its answer are JSON objects.
  int answers = 0;
  // Each line() waits for its entry while the program still runs, so the test does not depend on
  // how soon the log is written. One of the two entries must be the answer.
  for (int i = 0; i < 2; ++i) {
    const std::string l = p.line();
    ASSERT_TRUE(r->parse(l.data(), l.data() + l.size(), &v, &errs)) << l;
    answers += v["kind"].asString() == "answer";
  }
  EXPECT_EQ(answers, 1);
  port->close();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
