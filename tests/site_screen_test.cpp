// The screen of a site: one line per device with its health, fitted to the
// terminal so a redraw never wraps or scrolls, and a one-device screen's
// health line.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/text_width.h"
#include "site/console/device_screen.h"
#include "site/console/site_screen.h"

namespace {

using site::HealthState;
using site::ShownDevice;
using Wall = norv::WallClock;

// A newline at the very end adds no extra entry, while blank lines inside the text are kept, so
// the size of the result is the number of rows drawn.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The last good round is left unset, so a test that wants its time and age shown must fill it in
// itself.
ShownDevice device(const std::string& name, HealthState state, long long timeouts) {
  ShownDevice d;
  d.name = name;
  d.line = "rs485";
  d.address = 7;
  d.health.name = name;
  d.health.line = "rs485";
  d.health.state = state;
  d.health.rounds = 42;
  d.health.commands = 1300;
  d.health.answers = 1290;
  d.health.timeouts = timeouts;
  d.health.round_period_s = 1.25;
  return d;
}

// A fixed time handed to the renderer, so the ages on the screen do not depend on when the test
// runs.
const Wall::time_point kNow = Wall::time_point(std::chrono::seconds(1797600000));

TEST(SiteScreen, OneLinePerDeviceWithItsHealth) {
  std::vector<ShownDevice> all = {device("rack1", HealthState::Answering, 0),
                                  device("rack2", HealthState::Stalled, 17)};
  all[0].health.has_last_good = true;
  all[0].health.last_good = kNow - std::chrono::seconds(3);
  // Width 200 leaves room for every column and height 0 sets no limit. The five lines are the
  // title, a blank one, the header and two devices.
  const auto lines = lines_of(site::render_site_screen("north", all, 200, 0, kNow));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "smd-host  site north  2 device(s), 1 answering");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2].rfind("DEVICE  STATE      LAST GOOD", 0), 0u) << lines[2];
  // Every column of the header is there on a wide terminal.
  for (const char* title : {"PERIOD", "LINE", "ADDR", "ROUNDS", "CMDS", "ANSWERS", "TIMEOUTS",
                            "BAD", "RTN", "LOST"})
    EXPECT_NE(lines[2].find(title), std::string::npos) << title;
  EXPECT_EQ(lines[3].rfind("rack1   answering  ", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find(" (3 s)"), std::string::npos) << "the age of the last good round: " << lines[3];
  // The period of 1.25 s is shown with one decimal; it lies exactly halfway and comes out as 1.2.
  EXPECT_NE(lines[3].find("1.2 s"), std::string::npos) << lines[3];
  // The blanks on both sides keep the number from matching inside a longer one.
  EXPECT_NE(lines[3].find(" 1300 "), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4].rfind("rack2   stalled    -", 0), 0u) << "no good round yet: " << lines[4];
  EXPECT_NE(lines[4].find(" 17 "), std::string::npos) << "its time-outs: " << lines[4];
  // The columns line up: each device's state starts under STATE.
  EXPECT_EQ(lines[3].find("answering"), lines[2].find("STATE"));
  EXPECT_EQ(lines[4].find("stalled"), lines[2].find("STATE"));
}

TEST(SiteScreen, NarrowTerminalsLoseColumnsFromTheRight) {
  const std::vector<ShownDevice> all = {device("rack1", HealthState::Answering, 0),
                                        device("a-device-with-a-long-name", HealthState::LineLost, 3)};
  // At width 20 the 25-character name cannot fit whole, yet its line must still stay within the
  // width. The state is required only from 40 on.
  for (int width : {20, 40, 60, 80, 100, 132}) {
    const auto lines = lines_of(site::render_site_screen("north", all, width, 0, kNow));
    ASSERT_EQ(lines.size(), 5u) << width;
    for (const std::string& l : lines)
      EXPECT_LE(norv::display_width(l), width) << "at " << width << ": \"" << l << "\"";
    // The name and the state are the last to go.
    EXPECT_EQ(lines[3].rfind("rack1", 0), 0u) << width;
    if (width >= 40) {
      EXPECT_NE(lines[2].find("STATE"), std::string::npos) << width;
      EXPECT_NE(lines[4].find("line lost"), std::string::npos) << width << ": " << lines[4];
    }
  }
  // At 80 the cut falls between PERIOD, which stays, and LOST, the last column.
  const auto at80 = lines_of(site::render_site_screen("north", all, 80, 0, kNow));
  EXPECT_EQ(at80[2].find("LOST"), std::string::npos) << "the counters go first: " << at80[2];
  EXPECT_NE(at80[2].find("PERIOD"), std::string::npos) << at80[2];
}

TEST(SiteScreen, DevicesThatDoNotFitAreCounted) {
  std::vector<ShownDevice> all;
  for (int i = 0; i < 64; ++i) all.push_back(device("u" + std::to_string(i), HealthState::Starting, 0));
  for (int height : {4, 10, 30}) {
    const auto lines = lines_of(site::render_site_screen("big", all, 120, height, kNow));
    EXPECT_EQ(static_cast<int>(lines.size()), height) << "a redraw must not scroll";
    // Title, blank line, header and the closing count take four rows. Height 10 shows 6 devices
    // and counts 58 more; height 4 shows none and counts all 64.
    const int shown = height - 4;
    EXPECT_EQ(lines.back(), "... " + std::to_string(64 - shown) + " more device(s)");
    if (shown > 0) {
      // The blank after the name tells u0 from a name that merely begins with it.
      EXPECT_EQ(lines[3].rfind("u0 ", 0), 0u) << "the first devices first";
    }
  }
  // All of them when they fit, and without a height limit.
  EXPECT_EQ(lines_of(site::render_site_screen("big", all, 120, 67, kNow)).size(), 67u);
  EXPECT_EQ(lines_of(site::render_site_screen("big", all, 120, 0, kNow)).size(), 67u);
}

TEST(SiteScreen, HealthLineOfOneDevice) {
  site::DeviceHealth h;
  h.state = HealthState::Answering;
  h.round_period_s = 2.0;
  h.commands = 12;
  h.answers = 11;
  h.timeouts = 1;
  // With no good round yet the "last good" part is left out altogether, while counters at zero are
  // still written.
  EXPECT_EQ(site::health_line(h),
            "health answering, round 2.0 s; 12 commands, 11 answers, 1 time-outs, 0 bad frames, "
            "0 RTN errors, 0 line losses");
  h.has_last_good = true;
  h.last_good = kNow;
  // The expected clock text comes from the same helper for the same instant, so only its place in
  // the line is checked: right after the state and before the round period.
  EXPECT_EQ(site::health_line(h).find("health answering, last good " + norv::clock_time_text(kNow) +
                                      ", round 2.0 s;"),
            0u)
      << site::health_line(h);
}

}  // namespace
