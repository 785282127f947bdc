// Loading and checking site files: the shipped examples, the defaults, and
// every kind of error with the key path it names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "sim/scenario.h"
#include "site/config/site_file.h"

namespace {

namespace fs = std::filesystem;

// Pieces of a one-line site text: a device, a line holding devices, a site
// holding lines.
std::string dev(const std::string& name, int address, const std::string& extra = "") {
  // The extra text follows the address directly and so brings its own leading comma: dev("x", 1,
  // ",\"data_id\":7") gives {"name":"x","address":1,"data_id":7}. Nothing is escaped, which lets
  // the tests put broken names in.
  return "{\"name\":\"" + name + "\",\"address\":" + std::to_string(address) + extra + "}";
}
// The devices are raw JSON, already joined with commas by the caller; an empty text gives an empty
// array, which the refusal tests use. Extra keys go between port and devices and need their
// leading comma.
std::string line(const std::string& name, const std::string& port, const std::string& devices,
                 const std::string& extra = "") {
  return "{\"name\":\"" + name + "\",\"port\":\"" + port + "\"" + extra + ",\"devices\":[" +
         devices + "]}";
}
// Despite its name this function does not get in the way of the namespace: before "::" the
// language looks only for namespaces, types and templates that name types, so site::SiteConfig
// still resolves.
std::string site(const std::string& lines, const std::string& extra = "") {
  return "{\"site\":\"s\"" + extra + ",\"lines\":[" + lines + "]}";
}
// The usual single-line, single-device site with extra keys at one level.
std::string with_top(const std::string& extra) { return site(line("l1", "sim:", dev("d1", 1)), extra); }
// The port can be chosen because some keys depend on the kind of line: an even or odd parity, for
// example, is only accepted with a serial device path.
std::string with_line(const std::string& extra, const std::string& port = "sim:") {
  return site(line("l1", port, dev("d1", 1), extra));
}
// The extra keys land inside the device, after its address 1. A "config" whose appSetting address
// is not 1 therefore contradicts the device.
std::string with_device(const std::string& extra, const std::string& port = "sim:") {
  return site(line("l1", port, dev("d1", 1, extra)));
}

// Checks a text without a site file on disk. "t.json" is just the name put in front of messages,
// and no base folder is given unless a test asks for one.
bool parse(const std::string& text, site::SiteConfig& out, std::string& err,
           const std::string& base_dir = "") {
  return site::parse_site_json(text, "t.json", base_dir, out, err);
}

TEST(SiteFile, ShippedExamplesLoad) {
  site::SiteConfig s;
  std::string err;
  const std::string dir = std::string(NORV_SOURCE_DIR) + "/examples/sites";
  ASSERT_TRUE(site::load_site_file(dir + "/example-site.json", s, err)) << err;
  EXPECT_EQ(s.name, "exchange-north");
  EXPECT_EQ(s.history, "/var/lib/norv/history.sqlite");
  EXPECT_EQ(s.history_keep_days, 365);
  // The sizes are asserted, not merely expected, because the lines that follow index into the
  // vectors and must not run on a shorter one.
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].kind, site::LineKind::Serial);
  EXPECT_EQ(s.lines[0].port, "/dev/ttyUSB0");
  ASSERT_EQ(s.lines[0].devices.size(), 2u);
  const site::DeviceConfig& rack1 = s.lines[0].devices[0];
  EXPECT_EQ(rack1.name, "rack1-power");
  EXPECT_EQ(rack1.data_id, 101u);
  // config_file is taken from the site file's folder and read.
  EXPECT_EQ(fs::path(rack1.config_file), fs::canonical(dir + "/config/rack-with-ac.json"));
  EXPECT_EQ(rack1.config["appSetting"]["has_ac"].asString(), "1");
  EXPECT_EQ(s.lines[0].devices[1].config["appSetting"]["has_ac"].asString(), "0");
  // The second device has settings but no config_file, so its has_ac comes from a "config" written
  // in the site file itself.
  EXPECT_TRUE(s.lines[0].devices[1].config_file.empty());
  EXPECT_EQ(s.lines[1].kind, site::LineKind::Tcp);
  EXPECT_EQ(s.lines[1].tcp_host, "192.168.10.20");
  EXPECT_EQ(s.lines[1].tcp_port, 4001);
  // The baud rate is kept for a TCP line as well, though the port is a network address.
  EXPECT_EQ(s.lines[1].baud, 19200);
  EXPECT_EQ(s.lines[1].devices[0].plugin, "/usr/lib/norv_538/norv_538.so");

  site::SiteConfig sim;
  ASSERT_TRUE(site::load_site_file(dir + "/sim-site.json", sim, err)) << err;
  ASSERT_EQ(sim.lines.size(), 2u);
  ASSERT_EQ(sim.lines[0].devices.size(), 3u);
  for (const site::LineConfig& l : sim.lines) EXPECT_EQ(l.kind, site::LineKind::Sim);
  const std::vector<std::string> scenarios = {"default", "ac-outage", "module-faults"};
  // The devices are expected in file order with addresses counting from 1: index 0 has address 1
  // and "default", index 2 has address 3 and "module-faults".
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sim.lines[0].devices[i].address, static_cast<int>(i + 1));
    EXPECT_EQ(sim.lines[0].devices[i].scenario, scenarios[i]);
  }
}

TEST(SiteFile, DefaultsOfOmittedKeys) {
  site::SiteConfig s;
  std::string err;
  // Only the required keys are given: a site name, a line with name and port, a device with name
  // and address. The address is 0 on purpose, since 0 is a valid address and must not be taken for
  // a missing one.
  ASSERT_TRUE(parse(site(line("l1", "/dev/ttyS0", dev("d1", 0))), s, err)) << err;
  EXPECT_EQ(s.name, "s");
  EXPECT_EQ(s.max_age, 15);
  EXPECT_EQ(s.retry_interval, 1);
  EXPECT_EQ(s.cache_max_age, 3600);
  EXPECT_EQ(s.history_keep_days, 0);
  EXPECT_TRUE(s.history.empty() && s.cache_dir.empty() && s.events.empty());
  const site::LineConfig& l = s.lines.at(0);
  EXPECT_EQ(l.baud, 9600);
  EXPECT_EQ(l.parity, site::Parity::None);
  EXPECT_EQ(l.reopen_interval, 2);
  const site::DeviceConfig& d = l.devices.at(0);
  EXPECT_EQ(d.address, 0);
  // Every device that leaves data_id out gets 1, so a second such device in the same site is
  // refused as a duplicate; see DeviceErrors.
  EXPECT_EQ(d.data_id, 1u);
  EXPECT_TRUE(d.plugin.empty() && d.type.empty() && d.scenario.empty() && d.config_file.empty());
  // A null value counts as empty too, so isObject() is what shows that an omitted "config" becomes
  // an empty object.
  EXPECT_TRUE(d.config.isObject() && d.config.empty());
}

TEST(SiteFile, AcceptedValuesAtTheirLimits) {
  // The text to accept and a short label, which says in a failure message which limit was hit.
  struct Case {
    std::string text;
    const char* what;
  };
  // These are the accepted neighbours of values refused in the error tests: data_id 4294967295
  // passes and 4294967296 does not, max_age 31536000 passes and 31536001 does not. An address need
  // only be unique on its own line, so two lines may both have address 1, but the second device
  // then needs a data_id of its own. Parity "none" is allowed on any kind of line tried here.
  const std::vector<Case> cases = {
      {with_line("", "tcp:[::1]:4001"), "bracketed IPv6 host"},
      {with_line("", "tcp:h:1"), "lowest TCP port"},
      {with_line("", "tcp:h:65535"), "highest TCP port"},
      {with_line(",\"baud\":1200", "/dev/ttyS0"), "lowest baud"},
      {with_line(",\"baud\":115200,\"parity\":\"even\"", "/dev/ttyS0"), "highest baud, even parity"},
      {with_line(",\"parity\":\"odd\"", "/dev/ttyS0"), "odd parity"},
      {with_line(",\"parity\":\"none\"", "tcp:h:1"), "parity none on a TCP line"},
      {with_device(",\"data_id\":0"), "data_id 0"},
      {with_device(",\"data_id\":4294967295"), "largest data_id"},
      {site(line("l1", "sim:", dev("d1", 255))), "address 255"},
      {site(line("l1", "sim:", dev("d1", 1)) + "," + line("l2", "sim:", dev("d2", 1, ",\"data_id\":2"))),
       "the same address on two lines"},
      {site(line("l1", "/dev/ttyS0", dev("d1", 1)) + "," + line("l2", "/dev/ttyS1", dev("d2", 1, ",\"data_id\":2"))),
       "two serial lines"},
      {with_device(",\"config\":{\"appSetting\":{\"address\":\"1\",\"has_ac\":\"0\"}}"),
       "configuration with the same address"},
      {with_device(",\"config\":{\"appSetting\":null,\"thresholdSetting\":null}"), "null members"},
      {with_top(",\"history_keep_days\":0,\"max_age\":31536000"), "limits of the host settings"},
      {with_device(",\"scenario\":\"faulty-line\""), "a built-in scenario"},
  };
  for (const Case& c : cases) {
    site::SiteConfig s;
    std::string err;
    EXPECT_TRUE(parse(c.text, s, err)) << c.what << ": " << err;
  }
  site::SiteConfig s;
  std::string err;
  // The loop only shows that the bracketed form is accepted; this looks at the parts. The brackets
  // keep the colons of the address apart from the one before the port, and they are not part of
  // the stored host.
  ASSERT_TRUE(parse(with_line("", "tcp:[::1]:4001"), s, err)) << err;
  EXPECT_EQ(s.lines[0].tcp_host, "::1");
  EXPECT_EQ(s.lines[0].tcp_port, 4001);
}

// Refused texts: the key path (empty for the document) and part of the reason.
struct Refusal {
  std::string text;
  std::string path;
  // Only a piece of the message, because many go on with lists of known keys or with advice that
  // would make the tables hard to keep.
  std::string reason;
};

// Parses each text and checks the whole contract of a refusal: false is returned, the message
// starts with label, line and key path, it contains the reason, it stays on one line, and the
// result is not touched.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    site::SiteConfig s;
    // A mark set before the call. If parsing filled the result as it went along, the name would be
    // overwritten by the time the error is found.
    s.name = "untouched";
    std::string err;
    EXPECT_FALSE(parse(c.text, s, err)) << c.text;
    // An error about the document as a whole has no key path, so the head is then just "t.json:1:
    // " without a second colon.
    const std::string head = "t.json:1: " + (c.path.empty() ? "" : c.path + ": ");
    EXPECT_EQ(err.rfind(head, 0), 0u) << "expected \"" << head << "...\", got \"" << err
                                      << "\" for " << c.text;
    EXPECT_NE(err.find(c.reason), std::string::npos)
        << "expected \"" << c.reason << "\" in \"" << err << "\"";
    // Messages must remain one line even when they quote the input, so control characters in it
    // have to be written in escaped form.
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    EXPECT_EQ(s.name, "untouched") << "a refused file must leave the result alone";
  }
}

TEST(SiteFile, TopLevelErrors) {
  // A valid line, so that in the rows which spell out the site by hand only the key under test is
  // wrong.
  const std::string l = line("l1", "sim:", dev("d1", 1));
  // Whether a number is an integer goes by how it is written: 15.0 and 1e3 are refused although
  // their values are whole. 18446744073709551615 is the largest unsigned 64-bit number and must be
  // printed as it stands, not wrapped to a negative one. In the key with control characters one is
  // a raw byte and one a JSON escape, and both must come out as \x01 and \x02. "/x/h" and "/x/./h"
  // count as one file because paths are compared after being simplified.
  expect_refusals({
      {"[]", "", "the site file must be a JSON object, got an array"},
      {"{\"lines\":[" + l + "]}", "site", "is required"},
      {"{\"site\":5,\"lines\":[" + l + "]}", "site", "must be a text, got an integer"},
      {"{\"site\":\"\",\"lines\":[" + l + "]}", "site", "must not be empty"},
      {"{\"site\":\"a b\",\"lines\":[" + l + "]}", "site", "a name may hold only"},
      {"{\"site\":\"a/b\",\"lines\":[" + l + "]}", "site", "a name may hold only"},
      {"{\"site\":\"..\",\"lines\":[" + l + "]}", "site", "is not a name"},
      {"{\"site\":\"" + std::string(65, 'a') + "\",\"lines\":[" + l + "]}", "site", "at most 64"},
      {with_top(",\"max_agee\":15"), "max_agee", "unknown key (did you mean \"max_age\"?)"},
      {with_top(",\"colour\":1"), "colour", "unknown key (known here: site, history,"},
      {with_top(",\"a\x01\\u0002b\":1"), "a\\x01\\x02b", "unknown key"},
      {with_top(",\"max_age\":\"15\""), "max_age", "must be an integer 1..31536000, got a text"},
      {with_top(",\"max_age\":15.0"), "max_age", "must be an integer 1..31536000, got a number"},
      {with_top(",\"max_age\":1e3"), "max_age", "must be an integer"},
      {with_top(",\"max_age\":0"), "max_age", "must be an integer 1..31536000, got 0"},
      {with_top(",\"max_age\":-1"), "max_age", "got -1"},
      {with_top(",\"max_age\":18446744073709551615"), "max_age", "got 18446744073709551615"},
      {with_top(",\"max_age\":31536001"), "max_age", "got 31536001"},
      {with_top(",\"retry_interval\":0"), "retry_interval", "must be an integer 1.."},
      {with_top(",\"cache_max_age\":0"), "cache_max_age", "must be an integer 1.."},
      {with_top(",\"cache_max_age\":null"), "cache_max_age", "got null"},
      {with_top(",\"history_keep_days\":-1"), "history_keep_days", "must be an integer 0..36500"},
      {with_top(",\"history_keep_days\":true"), "history_keep_days", "got a boolean"},
      {with_top(",\"history\":\"\""), "history", "must not be empty"},
      {with_top(",\"history\":1"), "history", "must be a text, got an integer"},
      {with_top(",\"cache_dir\":[]"), "cache_dir", "must be a text, got an array"},
      {with_top(",\"events\":{}"), "events", "must be a text, got an object"},
      {with_top(",\"history\":\"/x/h\",\"events\":\"/x/./h\""), "events", "the same file as \"history\""},
      {"{\"site\":\"s\"}", "lines", "is required"},
      {"{\"site\":\"s\",\"lines\":{}}", "lines", "must be an array, got an object"},
      {"{\"site\":\"s\",\"lines\":[]}", "lines", "must list at least one line"},
  });
}

// Covers the keys of a line, with the index of the line in the path counted from 0.
TEST(SiteFile, LineErrors) {
  // The device shared by the rows is valid by itself, so each error belongs to the line around it.
  const std::string d = dev("d1", 1);
  // Two ports are the same when they mean the same, not only when they are spelled alike:
  // "/dev//ttyS0" equals "/dev/ttyS0", and "tcp:host:080" equals "tcp:Host:80" because the case of
  // the host and a leading zero do not count. The message still quotes the port as written. In the
  // rows with a repeated line name or port both devices also share the default data id 1, yet the
  // line is blamed, so those checks must come before the one on data ids.
  expect_refusals({
      {site("5"), "lines[0]", "must be an object, got an integer"},
      {site(line("l1", "sim:", d) + ",[]"), "lines[1]", "must be an object, got an array"},
      {with_line(",\"buad\":9600"), "lines[0].buad", "unknown key (did you mean \"baud\"?)"},
      {with_line(",\"speed\":9600"), "lines[0].speed", "unknown key (known here: name, port,"},
      {site("{\"port\":\"sim:\",\"devices\":[" + d + "]}"), "lines[0].name", "is required"},
      {site(line("l 1", "sim:", d)), "lines[0].name", "a name may hold only"},
      {site(line("l1", "sim:", d) + "," + line("l1", "sim:", dev("d2", 1))), "lines[1].name",
       "\"l1\" is already the name of lines[0]"},
      {site("{\"name\":\"l1\",\"devices\":[" + d + "]}"), "lines[0].port", "is required"},
      {site("{\"name\":\"l1\",\"port\":5,\"devices\":[" + d + "]}"), "lines[0].port",
       "must be a text, got an integer"},
      {with_line("", ""), "lines[0].port", "must not be empty"},
      {with_line("", "sim"), "lines[0].port", "a simulated line is written \"sim:\""},
      {with_line("", "sim:x"), "lines[0].port", "nothing after it"},
      {with_line("", "ttyUSB0"), "lines[0].port", "not a port (expected a serial device path"},
      {with_line("", "tcp:host"), "lines[0].port", "\"tcp:host\": no PORT"},
      {with_line("", "tcp::80"), "lines[0].port", "\"tcp::80\": no HOST"},
      {with_line("", "tcp:[]:80"), "lines[0].port", "no HOST"},
      {with_line("", "tcp:h:0"), "lines[0].port", "PORT must be a number 1..65535"},
      {with_line("", "tcp:h:70000"), "lines[0].port", "PORT must be a number 1..65535"},
      {with_line("", "tcp:h:"), "lines[0].port", "PORT must be a number"},
      {with_line("", "tcp:h:80x"), "lines[0].port", "PORT must be a number"},
      {with_line("", "tcp:h:+80"), "lines[0].port", "PORT must be a number"},
      {with_line("", "tcp:h:0000080"), "lines[0].port", "PORT must be a number"},
      {site(line("l1", "/dev/ttyS0", d) + "," + line("l2", "/dev/ttyS0", dev("d2", 2))),
       "lines[1].port", "\"/dev/ttyS0\" is already the port of lines[0]"},
      {site(line("l1", "tcp:h:1", d) + "," + line("l2", "tcp:h:1", dev("d2", 2))),
       "lines[1].port", "already the port of lines[0]"},
      {site(line("l1", "/dev/ttyS0", d) + "," + line("l2", "/dev//ttyS0", dev("d2", 2))),
       "lines[1].port", "\"/dev//ttyS0\" is already the port of lines[0]"},
      {site(line("l1", "tcp:Host:80", d) + "," + line("l2", "tcp:host:080", dev("d2", 2))),
       "lines[1].port", "\"tcp:host:080\" is already the port of lines[0]"},
      {with_line(",\"baud\":9601", "/dev/ttyS0"), "lines[0].baud",
       "must be one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, got 9601"},
      {with_line(",\"baud\":300", "/dev/ttyS0"), "lines[0].baud", "got 300"},
      {with_line(",\"baud\":\"9600\"", "/dev/ttyS0"), "lines[0].baud", "must be one of"},
      {with_line(",\"baud\":9600.0", "/dev/ttyS0"), "lines[0].baud", "got a number"},
      {with_line(",\"baud\":-9600", "/dev/ttyS0"), "lines[0].baud", "got -9600"},
      {with_line(",\"parity\":\"mark\"", "/dev/ttyS0"), "lines[0].parity",
       "must be \"none\", \"even\" or \"odd\", got \"mark\""},
      {with_line(",\"parity\":1", "/dev/ttyS0"), "lines[0].parity", "must be a text"},
      {with_line(",\"parity\":\"even\"", "sim:"), "lines[0].parity", "only a serial device line"},
      {with_line(",\"parity\":\"odd\"", "tcp:h:1"), "lines[0].parity", "only a serial device line"},
      {with_line(",\"reopen_interval\":0"), "lines[0].reopen_interval", "must be an integer 1.."},
      {with_line(",\"reopen_interval\":\"2\""), "lines[0].reopen_interval", "got a text"},
      {site("{\"name\":\"l1\",\"port\":\"sim:\"}"), "lines[0].devices", "is required"},
      {site("{\"name\":\"l1\",\"port\":\"sim:\",\"devices\":{}}"), "lines[0].devices",
       "must be an array, got an object"},
      {site(line("l1", "sim:", "")), "lines[0].devices", "must list at least one device"},
  });
}

// Covers the keys of a device and the three kinds of uniqueness: a name is unique in the whole
// site, an address on its line, and a data id in the whole site again.
TEST(SiteFile, DeviceErrors) {
  // The order of the checks shows in the row with addresses 3, 4, 3. All three devices have the
  // default data id 1, so the second already clashes with the first, but the expected error is the
  // address of the third: addresses are compared before data ids. Rows meant to reach a later
  // check therefore give each device its own values for the earlier ones. An address inside
  // "config" may be a text or a number, but it must agree with the device's own.
  expect_refusals({
      {site(line("l1", "sim:", "null")), "lines[0].devices[0]", "must be an object, got null"},
      {with_device(",\"adress\":1"), "lines[0].devices[0].adress",
       "unknown key (did you mean \"address\"?)"},
      {with_device(",\"colour\":1"), "lines[0].devices[0].colour", "unknown key (known here: name,"},
      {site(line("l1", "sim:", "{\"address\":1}")), "lines[0].devices[0].name", "is required"},
      {site(line("l1", "sim:", dev("d#1", 1))), "lines[0].devices[0].name", "a name may hold only"},
      {site(line("l1", "sim:", "{\"name\":\"d1\"}")), "lines[0].devices[0].address", "is required"},
      {site(line("l1", "sim:", dev("d1", 256))), "lines[0].devices[0].address",
       "must be an integer 0..255, got 256"},
      {site(line("l1", "sim:", dev("d1", -1))), "lines[0].devices[0].address", "got -1"},
      {site(line("l1", "sim:", "{\"name\":\"d1\",\"address\":\"1\"}")), "lines[0].devices[0].address",
       "must be an integer 0..255, got a text"},
      {site(line("l1", "sim:", "{\"name\":\"d1\",\"address\":1.5}")), "lines[0].devices[0].address",
       "got a number"},
      {site(line("l1", "sim:", dev("d1", 3) + "," + dev("d2", 4) + "," + dev("d3", 3))),
       "lines[0].devices[2].address", "3 is already the address of lines[0].devices[0] on this line"},
      {site(line("l1", "sim:", dev("d1", 1) + "," + dev("d1", 2))), "lines[0].devices[1].name",
       "\"d1\" is already the name of lines[0].devices[0]"},
      {site(line("l1", "sim:", dev("pw", 1)) + "," +
            line("l2", "sim:", dev("x", 1, ",\"data_id\":2") + "," + dev("pw", 2, ",\"data_id\":3"))),
       "lines[1].devices[1].name", "\"pw\" is already the name of lines[0].devices[0]"},
      {with_device(",\"data_id\":-1"), "lines[0].devices[0].data_id", "must be an integer 0..4294967295"},
      {with_device(",\"data_id\":4294967296"), "lines[0].devices[0].data_id", "got 4294967296"},
      {with_device(",\"data_id\":\"1\""), "lines[0].devices[0].data_id", "got a text"},
      // The history is kept by data id: one data id is one device, across lines too, and
      // devices that leave it out all have data id 1.
      {site(line("l1", "sim:", dev("x", 1, ",\"data_id\":7")) + "," +
            line("l2", "sim:", dev("y", 1, ",\"data_id\":7"))),
       "lines[1].devices[0].data_id", "7 is already the data id of device \"x\""},
      {site(line("l1", "sim:", dev("x", 1, ",\"data_id\":4") + "," + dev("y", 2, ",\"data_id\":5") +
                                   "," + dev("z", 3, ",\"data_id\":4"))),
       "lines[0].devices[2].data_id", "4 is already the data id of device \"x\""},
      {site(line("l1", "sim:", dev("x", 1) + "," + dev("y", 2))), "lines[0].devices[1].data_id",
       "1 is already the data id of device \"x\" (1 when not given)"},
      {with_device(",\"plugin\":\"\""), "lines[0].devices[0].plugin", "must not be empty"},
      {with_device(",\"plugin\":false"), "lines[0].devices[0].plugin", "must be a text, got a boolean"},
      {with_device(",\"type\":\"\""), "lines[0].devices[0].type", "must not be empty"},
      {with_device(",\"config\":5"), "lines[0].devices[0].config", "must be an object, got an integer"},
      {with_device(",\"config\":{\"appSetting\":\"has_ac=1\"}"), "lines[0].devices[0].config.appSetting",
       "must be an object, got a text"},
      {with_device(",\"config\":{\"thresholdSetting\":[]}"),
       "lines[0].devices[0].config.thresholdSetting", "must be an object, got an array"},
      {with_device(",\"config\":{\"appSetting\":{\"address\":\"2\"}}"),
       "lines[0].devices[0].config.appSetting.address",
       "differs from the device's \"address\" 1 (the site file's address is the one used"},
      {with_device(",\"config\":{\"appSetting\":{\"address\":2}}"),
       "lines[0].devices[0].config.appSetting.address", "differs"},
      {with_device(",\"config\":{\"appSetting\":{\"address\":true}}"),
       "lines[0].devices[0].config.appSetting.address", "differs"},
      {with_device(",\"config\":{},\"config_file\":\"c.json\""), "lines[0].devices[0].config_file",
       "give either \"config\" or \"config_file\", not both"},
      {with_device(",\"config_file\":\"\""), "lines[0].devices[0].config_file", "must not be empty"},
      {with_device(",\"scenario\":\"default\"", "/dev/ttyS0"), "lines[0].devices[0].scenario",
       "only a device on a \"sim:\" line has a scenario"},
      {with_device(",\"scenario\":\"default\"", "tcp:h:1"), "lines[0].devices[0].scenario",
       "only a device on a \"sim:\" line"},
      {with_device(",\"scenario\":\"no-such-scenario\""), "lines[0].devices[0].scenario",
       "is neither a built-in scenario (default, "},
      {with_device(",\"scenario\":3"), "lines[0].devices[0].scenario", "must be a text"},
  });
}

// Covers texts that fail before any key is looked at, so most of the reasons come from reading the
// JSON and not from checking the site.
TEST(SiteFile, JsonItselfIsStrictAndBounded) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The column counts from 1, so a NUL right after a text of n characters is at column n + 1. The
  // strings with a NUL inside are built with an explicit length, since a plain literal would end
  // there: 8 is the NUL plus the seven letters of "garbage". The 100000 open brackets are also an
  // unfinished text, but the nesting limit has to be what stops them.
  const std::vector<Case> cases = {
      {"", "invalid JSON"},
      {"// a comment\n" + with_top(""), "invalid JSON"},
      {with_top("") + " {}", "invalid JSON"},
      // The reader stops at a NUL; what follows it is refused all the same.
      {with_top("") + std::string(1, '\0'), "t.json:1:" + std::to_string(with_top("").size() + 1) +
                                               ": invalid JSON: a NUL byte after the value"},
      {with_top("") + "\n  " + std::string("\0garbage", 8), "t.json:2:3: invalid JSON: a NUL byte"},
      {with_top("") + "\n" + std::string("\0\n}}}", 5), "t.json:2:1: invalid JSON: a NUL byte"},
      {"{\"site\":\"a\",\"site\":\"b\",\"lines\":[]}", "Duplicate key"},
      {with_top(",\"max_age\":NaN"), "invalid JSON"},
      {"{'site':'s'}", "invalid JSON"},
      {std::string(100000, '['), "nested deeper than 64 levels"},
      {with_device(",\"config\":{\"appSetting\":" + std::string(70, '[') + std::string(70, ']') + "}"),
       "nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    site::SiteConfig s;
    std::string err;
    // Only the first 80 characters are printed, or the text of 100000 brackets would flood the
    // output of a failure.
    EXPECT_FALSE(parse(c.text, s, err)) << c.text.substr(0, 80);
    // The head is checked loosely here because some of these messages give a line and a column,
    // and the rows do not all fail at the same place.
    EXPECT_EQ(err.rfind("t.json", 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
  // Brackets inside texts are not nesting.
  site::SiteConfig s;
  std::string err;
  // 200 brackets are well above the limit of 64, so this fails if the depth is counted without
  // regard to quotes.
  EXPECT_TRUE(parse(with_top(",\"history\":\"/x/" + std::string(200, '[') + "\""), s, err)) << err;
}

TEST(SiteFile, ErrorsNameTheLineOfTheFile) {
  const std::string text =
      "{\n"
      "  \"site\": \"s\",\n"
      "  \"lines\": [\n"
      "    { \"name\": \"l1\", \"port\": \"sim:\", \"devices\": [\n"
      "      { \"name\": \"d1\",\n"
      "        \"address\": 300 }\n"
      "    ] }\n"
      "  ]\n"
      "}\n";
  site::SiteConfig s;
  std::string err;
  EXPECT_FALSE(parse(text, s, err));
  // Compared in full, since this message has a line but no column and nothing after the value.
  EXPECT_EQ(err, "t.json:6: lines[0].devices[0].address: must be an integer 0..255, got 300");

  // A missing key: the line of the object that lacks it.
  std::string missing = text;
  missing.replace(missing.find("\"address\": 300"), 14, "\"data_id\": 3");
  EXPECT_FALSE(parse(missing, s, err));
  EXPECT_EQ(err, "t.json:5: lines[0].devices[0].address: is required");

  // A syntax error: line and column from the reader.
  std::string broken = text;
  broken.replace(broken.find("300 }"), 5, "300, }");
  EXPECT_FALSE(parse(broken, s, err));
  EXPECT_EQ(err.rfind("t.json:6:", 0), 0u) << err;
  EXPECT_NE(err.find("invalid JSON"), std::string::npos) << err;

  // A data id taken twice: the line of the second one's "data_id".
  const std::string twice =
      "{\"site\": \"s\", \"lines\": [\n"
      "  {\"name\": \"l1\", \"port\": \"sim:\", \"devices\": [\n"
      "    {\"name\": \"x\", \"address\": 1, \"data_id\": 7},\n"
      "    {\"name\": \"y\", \"address\": 2,\n"
      "     \"data_id\": 7}]}]}\n";
  EXPECT_FALSE(parse(twice, s, err));
  EXPECT_EQ(err, "t.json:5: lines[0].devices[1].data_id: 7 is already the data id of device \"x\"");
}

// Files next to a site file in a fresh folder.
class SiteFolder : public ::testing::Test {
 protected:
  // Each test gets a folder of its own, so files and FIFOs of the same name in different tests do
  // not meet.
  void SetUp() override {
    char tmpl[] = "/tmp/site_file_test.XXXXXX";
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise work with an
    // empty dir_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error code keeps a failed clean-up from throwing; FIFOs and folders made by a test are
    // removed along with the files.
    fs::remove_all(dir_, ec);
  }
  // Returns the full path so that a call can stand directly as the argument of load_site_file().
  // The stream is a temporary and closes before the return, so the text is complete when the
  // loader opens it.
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Loads a site file of one device with the given extra device keys.
  bool load_device(const std::string& extra, site::SiteConfig& s, std::string& err) {
    // Writes site.json anew on each call, replacing the one before, so a test may try several
    // devices in the same folder. The site text is a single line, hence the ":1:" in the expected
    // messages.
    return site::load_site_file(write("site.json", with_device(extra)), s, err);
  }
  std::string dir_;
};

TEST_F(SiteFolder, ConfigFileIsReadFromTheSiteFilesFolder) {
  // The same kind of comment is refused in a site text, see JsonItselfIsStrictAndBounded; the
  // configuration file is read more leniently on this point. The address "1" must be there as the
  // device's own or not at all.
  write("c.json", "// comments are allowed here, as for smd-host --config\n"
                  "{\"appSetting\":{\"has_ac\":\"0\",\"address\":\"1\"}}");
  // Run from another folder: the relative path still means the site's folder.
  const fs::path cwd = fs::current_path();
  // From the root folder a name resolved against the working directory would miss c.json, so
  // success proves that the site file's folder was used.
  fs::current_path("/");
  site::SiteConfig s;
  std::string err;
  // The result is kept and asserted only after the working directory is restored. An assertion
  // that failed at this point would leave the function and let the rest of the process run in "/".
  const bool ok = load_device(",\"config_file\":\"c.json\"", s, err);
  fs::current_path(cwd);
  ASSERT_TRUE(ok) << err;
  const site::DeviceConfig& d = s.lines[0].devices[0];
  // Both sides are compared in canonical form, so a /tmp that is itself a symbolic link does not
  // matter.
  EXPECT_EQ(fs::path(d.config_file), fs::canonical(dir_ + "/c.json"));
  EXPECT_EQ(d.config["appSetting"]["has_ac"].asString(), "0");
}

TEST_F(SiteFolder, ConfigFileErrorsNameTheKeyAndTheFile) {
  write("bad.json", "{\n  \"appSetting\": {\n    \"has_ac\": \"1\",\n  }\n}");
  write("array.json", "[1, 2]");
  write("app.json", "{\n\"appSetting\": \"x\"}");
  write("addr.json", "{\"appSetting\":\n{\"address\": \"9\"}}");
  write("dup.json", "{\"appSetting\":{},\"appSetting\":{}}");
  fs::create_directory(dir_ + "/folder.json");
  // Nothing ever writes to this FIFO, so a loader that opened it plainly for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.json").c_str(), 0600), 0);
  // The name of the file to refer to, and the piece of the message that must tell what is wrong
  // with it.
  struct Case {
    const char* file;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nope.json", "cannot read " + dir_ + "/nope.json: No such file or directory"},
      {"folder.json", "it is a folder"},
      {"fifo.json", "not a regular file"},
      {"bad.json", dir_ + "/bad.json:4:"},
      {"array.json", dir_ + "/array.json:1: the configuration must be an object, got an array"},
      {"app.json", dir_ + "/app.json:2: appSetting: must be an object, got a text"},
      {"addr.json", dir_ + "/addr.json:2: appSetting.address: differs from the device's \"address\" 1"},
      {"dup.json", "Duplicate key"},
  };
  for (const Case& c : cases) {
    site::SiteConfig s;
    std::string err;
    EXPECT_FALSE(load_device(std::string(",\"config_file\":\"") + c.file + "\"", s, err)) << c.file;
    // The message names two places: first the site file with the config_file key that led there,
    // then, as part of the reason, the configuration file with its own line where there is one.
    const std::string head = dir_ + "/site.json:1: lines[0].devices[0].config_file: ";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << "expected \"" << c.reason << "\" in " << err;
  }
}

TEST_F(SiteFolder, OversizedConfigFileIsRefused) {
  const std::string big = dir_ + "/big.json";
  // resize_file does not create a file, so a small one has to exist first.
  std::ofstream(big) << " ";
  // Grows the file to 16777217 bytes, one more than 16 MiB, without writing them out. The size
  // alone must cause the refusal; the reason checked below is not one about invalid JSON.
  fs::resize_file(big, (16u << 20) + 1);
  site::SiteConfig s;
  std::string err;
  EXPECT_FALSE(load_device(",\"config_file\":\"big.json\"", s, err));
  EXPECT_NE(err.find("larger than 16 MiB"), std::string::npos) << err;
}

TEST_F(SiteFolder, ScenarioFilesAndOtherPathsAreTakenFromTheSiteFolder) {
  // The text of a built-in scenario is by definition a valid one, so the test needs no copy of the
  // format. As "mine.json" is not a built-in name, it has to be found as a file.
  write("mine.json", norvsim::builtin_scenario_text("default"));
  write("broken.json", "{\"no_such_group\": {}}");
  // Of the paths named here only mine.json exists. Plugin, history, cache folder and events file
  // need not be there, as loading merely works out where they are.
  const std::string text = site(line("l1", "sim:", dev("d1", 1, ",\"scenario\":\"mine.json\",\"plugin\":\"p/x.so\"")),
                                ",\"history\":\"h.sqlite\",\"events\":\"/abs/e.jsonl\",\"cache_dir\":\"c\"");
  site::SiteConfig s;
  std::string err;
  ASSERT_TRUE(site::load_site_file(write("site.json", text), s, err)) << err;
  // The results are expected below the canonical folder, which can differ from dir_ when the
  // temporary folder is reached through a symbolic link.
  const fs::path d = fs::canonical(dir_);
  EXPECT_EQ(fs::path(s.lines[0].devices[0].scenario), d / "mine.json");
  EXPECT_EQ(fs::path(s.lines[0].devices[0].plugin), d / "p/x.so");
  EXPECT_EQ(fs::path(s.history), d / "h.sqlite");
  EXPECT_EQ(fs::path(s.cache_dir), d / "c");
  // An absolute path is left as it is; the site's folder is not put in front.
  EXPECT_EQ(s.events, "/abs/e.jsonl");

  // The scenario file is read while the site is loaded, so a faulty one is reported now, at the
  // device's key, and not when the line is started.
  EXPECT_FALSE(load_device(",\"scenario\":\"broken.json\"", s, err));
  EXPECT_EQ(err.rfind(dir_ + "/site.json:1: lines[0].devices[0].scenario: ", 0), 0u) << err;
  EXPECT_NE(err.find("broken.json"), std::string::npos) << err;

  // A FIFO as scenario file is refused at once rather than waited on.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(load_device(",\"scenario\":\"fifo.json\"", s, err));
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

TEST_F(SiteFolder, SiteFileThatCannotBeReadIsRefusedWithoutWaiting) {
  site::SiteConfig s;
  std::string err;
  EXPECT_FALSE(site::load_site_file(dir_ + "/absent.json", s, err));
  // There is no line and no key path, because the error concerns the file as a whole and nothing
  // has been parsed yet.
  EXPECT_EQ(err, "cannot read " + dir_ + "/absent.json: No such file or directory");
  // A FIFO with no writer would block a plain open; it is refused at once.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(site::load_site_file(dir_ + "/fifo", s, err));
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  // The folder itself is passed as the site file. It can be told apart from other things that are
  // not regular files, and gets a message of its own.
  EXPECT_FALSE(site::load_site_file(dir_, s, err));
  EXPECT_NE(err.find("it is a folder"), std::string::npos) << err;
}

TEST(SingleDeviceSite, BuildsTheSiteOfTodaysOptions) {
  site::SingleDevice d;
  // Here "sim" may be written without the colon and becomes "sim:" in the site, while a site file
  // with "sim" is refused.
  d.port = "sim";
  d.address = 5;
  d.data_id = 77;
  d.scenario = "ac-outage";
  d.config["appSetting"]["has_ac"] = "1";
  site::SiteConfig s;
  std::string err;
  ASSERT_TRUE(site::single_device_site(d, s, err)) << err;
  // The options have no names for site, line and device, so fixed constants fill them in.
  EXPECT_EQ(s.name, site::kSingleSiteName);
  EXPECT_EQ(s.max_age, 15);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].name, site::kSingleLineName);
  EXPECT_EQ(s.lines[0].kind, site::LineKind::Sim);
  EXPECT_EQ(s.lines[0].port, "sim:");
  ASSERT_EQ(s.lines[0].devices.size(), 1u);
  const site::DeviceConfig& dev = s.lines[0].devices[0];
  EXPECT_EQ(dev.name, site::kSingleDeviceName);
  EXPECT_EQ(dev.address, 5);
  EXPECT_EQ(dev.data_id, 77u);
  EXPECT_EQ(dev.scenario, "ac-outage");
  EXPECT_EQ(dev.config["appSetting"]["has_ac"].asString(), "1");

  site::SingleDevice serial;
  serial.port = "/dev/ttyS3";
  serial.baud = 19200;
  serial.parity = site::Parity::Even;
  serial.plugin = "/opt/p.so";
  serial.type = "norv_538";
  // The same result is used for all the calls in this test. The checks that follow therefore also
  // show that each successful call replaces the site built before it.
  ASSERT_TRUE(site::single_device_site(serial, s, err)) << err;
  EXPECT_EQ(s.lines[0].kind, site::LineKind::Serial);
  EXPECT_EQ(s.lines[0].baud, 19200);
  EXPECT_EQ(s.lines[0].parity, site::Parity::Even);
  EXPECT_EQ(s.lines[0].devices[0].plugin, "/opt/p.so");
  EXPECT_EQ(s.lines[0].devices[0].type, "norv_538");
  EXPECT_EQ(s.lines[0].devices[0].address, 1) << "no address anywhere: 1, as the transport's default";

  // Without an address of its own, the configuration's is taken.
  site::SingleDevice from_config;
  // The address is accepted as a text here and as a number a few lines down; both end up as the
  // device's integer address.
  from_config.config["appSetting"]["address"] = "9";
  ASSERT_TRUE(site::single_device_site(from_config, s, err)) << err;
  EXPECT_EQ(s.lines[0].devices[0].address, 9);
  from_config.config["appSetting"]["address"] = 12;
  ASSERT_TRUE(site::single_device_site(from_config, s, err)) << err;
  EXPECT_EQ(s.lines[0].devices[0].address, 12);

  site::SingleDevice tcp;
  tcp.port = "tcp:127.0.0.1:4001";
  ASSERT_TRUE(site::single_device_site(tcp, s, err)) << err;
  // The serial site before had 19200, so 9600 is the default of a fresh set of options and not a
  // leftover.
  EXPECT_EQ(s.lines[0].baud, 9600);
  EXPECT_EQ(s.lines[0].tcp_port, 4001);
}

// The options become a site that goes through the same checks, so the messages have the same paths
// and reasons; only the label "command line" takes the place of file and line.
TEST(SingleDeviceSite, RefusesWhatASiteFileRefuses) {
  struct Case {
    // The options to try, with those not set in a case left at their defaults.
    site::SingleDevice d;
    std::string error;
  };
  // The count must match the cases filled in below, since the loop runs over all of them and
  // expects each to be refused.
  std::vector<Case> cases(8);
  cases[0].d.port = "tcp:h:0";
  cases[0].error = "command line: lines[0].port: \"tcp:h:0\": PORT must be a number 1..65535";
  cases[1].d.address = 256;
  cases[1].error = "command line: lines[0].devices[0].address: must be an integer 0..255, got 256";
  cases[2].d.port = "/dev/ttyS0";
  cases[2].d.scenario = "default";
  cases[2].error = "command line: lines[0].devices[0].scenario: only a device on a \"sim:\" line has a scenario";
  cases[3].d.port = "/dev/ttyS0";
  cases[3].d.baud = 1234;
  cases[3].error = "command line: lines[0].baud: must be one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, got 1234";
  // An address option and a differing one in the configuration contradict each other. When only
  // the configuration has an address it is taken over instead, as the test above shows.
  cases[4].d.address = 1;
  cases[4].d.config["appSetting"]["address"] = "3";
  cases[4].error = "command line: lines[0].devices[0].config.appSetting.address: differs from the device's \"address\" 1";
  // The port is left at its default, which is not a serial device, so the parity has nothing to
  // apply to.
  cases[5].d.parity = site::Parity::Odd;
  cases[5].error = "command line: lines[0].parity: only a serial device line has a parity";
  // With no address option the configuration's own value is the one to be used, so it must itself
  // be in 0..255. The error names that key and not the device's address, which nobody gave.
  cases[6].d.config["appSetting"]["address"] = "300";
  cases[6].error = "command line: lines[0].devices[0].config.appSetting.address: must be a number 0..255";
  // A number that is not whole is refused, not rounded to 2.
  cases[7].d.config["appSetting"]["address"] = 2.5;
  cases[7].error = "command line: lines[0].devices[0].config.appSetting.address: must be a number 0..255";
  for (const Case& c : cases) {
    site::SiteConfig s;
    std::string err;
    EXPECT_FALSE(site::single_device_site(c.d, s, err)) << c.error;
    // Only the start is compared, as some messages continue; the one on differing addresses goes
    // on to say which address is used.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << "expected \"" << c.error << "...\", got \"" << err << "\"";
  }
}

TEST(DeviceSettings, CarryTheSiteFilesAddress) {
  // No configuration at all: the settings must still come out with an appSetting group that holds
  // the address.
  site::DeviceConfig d;
  d.address = 12;
  Json::Value c = site::device_settings(d);
  EXPECT_EQ(c["appSetting"]["address"].asString(), "12");

  d.config["appSetting"]["has_ac"] = "0";
  // A group that has nothing to do with the address, to show that it is passed on unchanged.
  d.config["thresholdSetting"]["220600120010"]["ID"] = "7";
  // The address is added to what the configuration already has, so has_ac must survive beside it.
  c = site::device_settings(d);
  EXPECT_EQ(c["appSetting"]["address"].asString(), "12");
  EXPECT_EQ(c["appSetting"]["has_ac"].asString(), "0");
  EXPECT_EQ(c["thresholdSetting"]["220600120010"]["ID"].asString(), "7");
  EXPECT_FALSE(d.config["appSetting"].isMember("address")) << "the device's own config is not changed";
}

}  // namespace
