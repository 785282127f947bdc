// The line speeds: one table (host/line_speeds.h) behind the serial port,
// smd-host --baud (with the site of one device it makes), the site file's
// "baud" and norv-sim --baud. Every entry point takes the same speeds and
// refuses the same others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/line_speeds.h"
#include "host/port.h"
#include "sim/sim_options.h"
#include "site/config/options.h"
#include "site/config/site_file.h"
#include "site/single_run.h"

namespace {

// The speeds a serial line runs at, written out here so that a change of
// the table is a change of this test too.
const std::vector<int> kTaken = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

struct SpeedCase {
  long long baud;
  bool taken;
};

const SpeedCase kCases[] = {
    {1200, true},     {2400, true},   {4800, true},    {9600, true},   {19200, true},
    {38400, true},    {57600, true},  {115200, true},  {230400, true}, {0, false},
    {-9600, false},   {1, false},     {300, false},    {600, false},   {1234, false},
    {9601, false},    {14400, false}, {28800, false},  {76800, false}, {460800, false},
    {921600, false},  {4000000, false}, {4294967296LL, false},
};

std::string speed_name(const ::testing::TestParamInfo<SpeedCase>& info) {
  const long long b = info.param.baud;
  return (b < 0 ? "minus" + std::to_string(-b) : std::to_string(b)) + (info.param.taken ? "_taken" : "_refused");
}

class LineSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST(LineSpeeds, TheTableIsTheSpeedsWrittenOutHere) {
  EXPECT_EQ(std::vector<int>(std::begin(kLineSpeeds), std::end(kLineSpeeds)), kTaken);
  EXPECT_EQ(line_speeds_text(" or "), "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400");
  EXPECT_EQ(line_speeds_text(", "), "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400");
}

TEST_P(LineSpeed, TheTableSaysSo) { EXPECT_EQ(is_line_speed(GetParam().baud), GetParam().taken); }

// smd-host --baud N --port /dev/ttyS0, through to the site of one device the
// run is made of (where 230400 was once refused with exit 2).
TEST_P(LineSpeed, SmdHostBaud) {
  const SpeedCase c = GetParam();
  const std::string text = std::to_string(c.baud);
  const std::vector<const char*> argv = {"smd-host", "--port", "/dev/ttyS0", "--baud", text.c_str()};
  site::HostOptions o;
  std::string err;
  const bool parsed = site::parse_host_options(static_cast<int>(argv.size()), argv.data(), o, err);
  ASSERT_EQ(parsed, c.taken) << err;
  if (!c.taken) {
    const std::string why = c.baud > 0 ? "--baud \"" + text + "\": unsupported speed (use " + line_speeds_text(" or ") + ")"
                                       : "--baud \"" + text + "\": expected a positive number";
    EXPECT_EQ(err, why);
    return;
  }
  EXPECT_EQ(o.baud, c.baud);
  site::SingleRun run;
  ASSERT_EQ(site::single_run_from_options(o, run, err), 0) << err;
  ASSERT_EQ(run.cfg.lines.size(), 1u);
  EXPECT_EQ(run.cfg.lines[0].baud, c.baud);
}

// A site file's line "baud".
TEST_P(LineSpeed, SiteFileBaud) {
  const SpeedCase c = GetParam();
  const std::string text = R"({"site":"s","lines":[{"name":"l1","port":"/dev/ttyS0","baud":)" +
                           std::to_string(c.baud) + R"(,"devices":[{"name":"d1","address":1}]}]})";
  site::SiteConfig s;
  std::string err;
  ASSERT_EQ(site::parse_site_json(text, "t.json", "", s, err), c.taken) << err;
  if (c.taken) {
    EXPECT_EQ(s.lines.at(0).baud, c.baud);
  } else {
    EXPECT_EQ(err, "t.json:1: lines[0].baud: must be one of " + line_speeds_text(", ") + ", got " +
                       std::to_string(c.baud));
  }
}

// norv-sim --baud N.
TEST_P(LineSpeed, NorvSimBaud) {
  const SpeedCase c = GetParam();
  const std::string text = std::to_string(c.baud);
  const std::vector<const char*> argv = {"norv-sim", "--pty", "--baud", text.c_str()};
  norvsim::SimOptions o;
  std::string err;
  ASSERT_EQ(norvsim::parse_sim_options(static_cast<int>(argv.size()), argv.data(), o, err), c.taken) << err;
  if (c.taken) {
    EXPECT_EQ(o.baud, c.baud);
  } else {
    const std::string why = c.baud > 0 ? "--baud \"" + text + "\": unsupported speed (use " + line_speeds_text(" or ") + ")"
                                       : "--baud \"" + text + "\": expected a positive number";
    EXPECT_EQ(err, why);
  }
}

// The serial port itself, on a pseudo-terminal: every speed that fits its int.
TEST(LineSpeeds, SerialPortOpensAtTheSpeedsOnly) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string err;
  auto port = make_port(::ptsname(master), err);
  ASSERT_TRUE(port) << err;
  for (const SpeedCase& c : kCases) {
    if (c.baud < INT32_MIN || c.baud > INT32_MAX) continue;
    EXPECT_EQ(port->open(static_cast<int>(c.baud)), c.taken) << c.baud << ": " << port->error();
    if (!c.taken) {
      EXPECT_EQ(port->error(), "unsupported baud rate " + std::to_string(c.baud));
    }
    port->close();
  }
  ::close(master);
}

INSTANTIATE_TEST_SUITE_P(Speeds, LineSpeed, ::testing::ValuesIn(kCases), speed_name);

// Blanks and line breaks as one blank: help texts wrap their lines.
std::string flat(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const bool blank = std::isspace(static_cast<unsigned char>(ch)) != 0;
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : ch;
  }
  return out;
}

TEST(LineSpeeds, TheTextsAdvertiseTheTable) {
  const std::string list = line_speeds_text(" or ");
  EXPECT_NE(flat(site::host_help_text()).find("--baud N speed of a serial device: " + list), std::string::npos);
  std::ifstream readme(std::string(NORV_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << readme.rdbuf();
  EXPECT_NE(text.str().find("| `--baud N` | speed of a serial device: " + list), std::string::npos);
  EXPECT_NE(text.str().find("`smd-host --baud` takes: " + list), std::string::npos);
  std::ifstream doc(std::string(NORV_SOURCE_DIR) + "/docs/site-file.md");
  std::stringstream doc_text;
  doc_text << doc.rdbuf();
  EXPECT_NE(doc_text.str().find("| `baud` | integer | 9600 | Speed: " + list), std::string::npos);
  // norv-sim --help.
  std::string sim_help;
  if (FILE* p = ::popen(NORV_BIN_DIR "/norv-sim --help", "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) sim_help.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  EXPECT_NE(flat(sim_help).find("character; " + list + ", the speeds smd-host takes"), std::string::npos)
      << sim_help;
}

}  // namespace
