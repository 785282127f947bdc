// scripts/setup.sh installs every package whose tools the tests and scripts
// call, so that `bash scripts/test.sh` passes on a fresh Debian 12 machine.
// The table below names the tools that are not part of every installation
// (or come from a package the build list would not pull in by itself) and
// the package each comes from; a script calling one of them needs that
// package in the setup script's lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Tool {
  const char* command;
  const char* package;
};

const Tool kTools[] = {
    {"python3", "python3"},     {"sqlite3", "sqlite3"},       {"nm", "binutils"},
    {"objdump", "binutils"},    {"readelf", "binutils"},      {"timeout", "coreutils"},
    {"sha256sum", "coreutils"}, {"stat", "coreutils"},        {"stty", "coreutils"},
    {"script", "util-linux"},   {"flock", "util-linux"},      {"setsid", "util-linux"},
    {"ps", "procps"},           {"pgrep", "procps"},          {"pkill", "procps"},
    {"cmake", "cmake"},         {"ctest", "cmake"},           {"pkg-config", "pkg-config"},
    {"ninja", "ninja-build"},   {"socat", "socat"},           {"xxd", "xxd"},
    {"nc", "netcat-openbsd"},   {"gdb", "gdb"},               {"valgrind", "valgrind"},
    {"cpack", "cmake"},         {"systemd-analyze", "systemd"},
    {"prometheus", "prometheus"}, {"promtool", "prometheus"},
    {"mosquitto", "mosquitto"}, {"mosquitto_passwd", "mosquitto"},
    {"mosquitto_sub", "mosquitto-clients"}, {"mosquitto_pub", "mosquitto-clients"},
    {"openssl", "openssl"},
    {"lintian", "lintian"},     {"lexgrog", "man-db"},        {"man", "man-db"},
    {"dpkg-parsechangelog", "dpkg-dev"}, {"dpkg-shlibdeps", "dpkg-dev"},
    {"debootstrap", "debootstrap"}, {"systemd-nspawn", "systemd-container"},
    {"nsenter", "util-linux"},
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The packages named in the setup script's lists ("name=(a b c ...)").
std::set<std::string> setup_packages(const std::string& script) {
  std::set<std::string> out;
  const std::regex list(R"((\w+)=\(([^)]*)\))");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), list); it != std::sregex_iterator();
       ++it) {
    std::istringstream words((*it)[2].str());
    std::string w;
    while (words >> w)
      if (w.find('$') == std::string::npos) out.insert(w);
  }
  return out;
}

// Shell and Python files of the tests and scripts, and the C++ tests (which
// may run a tool through popen).
std::vector<fs::path> files_that_run_tools(const fs::path& top) {
  std::vector<fs::path> out;
  for (const char* dir : {"scripts", "tests", "tests/support", "fuzz", "bench"}) {
    if (!fs::is_directory(top / dir)) continue;
    for (const auto& e : fs::directory_iterator(top / dir)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".sh" || ext == ".py" || ext == ".cpp"))
        out.push_back(e.path());
    }
  }
  return out;
}

// Whether a line calls the command: in a shell or Python file as a word in
// command position (line start, after | ; & ( $( && || exec env or a
// quote), in C++ files as the start of a string literal ("nm -D ...").
bool calls(const std::string& line, const std::string& command, bool cpp) {
  if (line.find(command) == std::string::npos) return false;
  std::string first;
  std::istringstream(line) >> first;
  if (!cpp && first.rfind('#', 0) == 0 && first.rfind("#!", 0) != 0) return false;  // a comment
  const std::string name = std::regex_replace(command, std::regex(R"([-+.])"), R"(\$&)");
  const std::regex shell("(^|[|;&(`'\"]|\\$\\(|^\\s+|&&\\s*|\\|\\|\\s*|\\bexec\\s+|\\benv\\s+)" + name +
                         "(\\s|$|[\"'])");
  const std::regex literal("\"" + name + "\\s");
  return std::regex_search(line, cpp ? literal : shell);
}

TEST(SetupScript, InstallsEveryToolTheTestsAndScriptsCall) {
  const fs::path top = NORV_SOURCE_DIR;
  const std::set<std::string> installed = setup_packages(read_file(top / "scripts/setup.sh"));
  ASSERT_TRUE(installed.count("build-essential")) << "no package list found in scripts/setup.sh";
  int used = 0;
  for (const fs::path& file : files_that_run_tools(top)) {
    if (file.filename() == "setup_packages_test.cpp") continue;
    const bool cpp = file.extension() == ".cpp";
    std::istringstream lines(read_file(file));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      ++n;
      for (const Tool& t : kTools) {
        if (!calls(line, t.command, cpp)) continue;
        ++used;
        EXPECT_TRUE(installed.count(t.package))
            << fs::relative(file, top).string() << ":" << n << " calls " << t.command
            << ", but scripts/setup.sh does not install " << t.package << ":\n  " << line;
      }
    }
  }
  // The end-to-end tests run python3 at least: the scan sees the calls.
  EXPECT_GT(used, 0);
}

// The scan itself: what counts as calling a tool, and what does not.
TEST(SetupScript, ACallIsACommandNotAMention) {
  struct Case {
    const char* line;
    bool cpp;
    bool call;
  };
  const Case cases[] = {
      {"python3 - \"$T\" <<'PY'", false, true},
      {"  python3 -c 'import sqlite3'", false, true},
      {"x=$(python3 -c 'print(1)')", false, true},
      {"timeout 30 \"$BIN/smd-host\" | head", false, true},
      {"[ -f x ] && python3 y.py", false, true},
      {"#!/usr/bin/env python3", false, true},
      {"# python3 checks the events", false, false},
      {"import sqlite3, sys", false, false},
      {"echo python3", false, false},
      {"const std::string cmd = std::string(\"nm -D --defined-only \") + path;", true, true},
      {"// nm lists the symbols", true, false},
  };
  for (const Case& c : cases) {
    const std::string line = c.line;
    const std::string command = line.find("nm") != std::string::npos   ? "nm"
                                : line.find("timeout") != std::string::npos ? "timeout"
                                                                             : "python3";
    EXPECT_EQ(calls(line, command, c.cpp), c.call) << line;
  }
}

}  // namespace
