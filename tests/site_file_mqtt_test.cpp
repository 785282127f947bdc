// The site file's "mqtt" section: off unless it is there, its defaults,
// files taken from the site's folder, secrets that others may read refused,
// and every error with its key path.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "site/config/site_file.h"

namespace {

namespace fs = std::filesystem;

std::string site_with(const std::string& mqtt) {
  return "{\"site\":\"exchange-north\",\"lines\":[{\"name\":\"l1\",\"port\":\"sim:\",\"devices\":"
         "[{\"name\":\"d1\",\"address\":1}]}]" +
         (mqtt.empty() ? std::string() : ",\"mqtt\":" + mqtt) + "}";
}

// Gives each test a fresh folder of small files that differ mainly in their permission bits. The
// sections name these files relatively and parse() passes the folder as the base.
class MqttSection : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/site_file_mqtt_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The three password files hold the same text and differ only in mode: 0600 is accepted, 0644
    // and 0640 are refused. The word "secret" matters too, since the error test searches each
    // message for it.
    file("pass", "secret\n", 0600);
    file("pass-open", "secret\n", 0644);
    file("pass-group", "secret\n", 0640);
    // The certificates may be readable by others, the private key may not: client.pem passes with
    // 0644 where client-open.key is refused. An "x" is enough as content because parsing does not
    // look for a real certificate or key.
    file("ca.pem", "x", 0644);
    file("client.pem", "x", 0644);
    file("client.key", "x", 0600);
    file("client-open.key", "x", 0644);
    fs::create_directory(dir_ + "/folder");
  }
  void TearDown() override {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The temporary stream is closed at the end of its statement, so the text is on file before
  // chmod runs. The mode is set explicitly because the one given at creation depends on the umask
  // of whoever runs the tests.
  void file(const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // "t.json" is only the label that heads the messages; no such file exists. Relative names in the
  // section are resolved against dir_.
  bool parse(const std::string& mqtt, site::SiteConfig& s, std::string& err) {
    return site::parse_site_json(site_with(mqtt), "t.json", dir_, s, err);
  }
  std::string dir_;
};

TEST_F(MqttSection, OffUnlessTheSectionIsThere) {
  site::SiteConfig s;
  std::string err;
  ASSERT_TRUE(parse("", s, err)) << err;
  EXPECT_FALSE(s.mqtt.enabled);
}

TEST_F(MqttSection, AnEmptySectionTakesTheDefaults) {
  site::SiteConfig s;
  std::string err;
  ASSERT_TRUE(parse("{}", s, err)) << err;
  const site::MqttConfig& m = s.mqtt;
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.host, "127.0.0.1");
  EXPECT_EQ(m.port, 1883);
  // Prefix and client id are worked out from the site's name when the section gives none, which is
  // why these functions take the whole site and not just its mqtt part.
  EXPECT_EQ(site::mqtt_topic_prefix(s), "norv/exchange-north");
  EXPECT_EQ(site::mqtt_client_id(s), "norv-exchange-north");
  EXPECT_TRUE(m.username.empty());
  EXPECT_TRUE(m.password_file.empty());
  EXPECT_FALSE(m.tls);
  EXPECT_EQ(m.qos, 1);
  EXPECT_EQ(m.keepalive, 30);
  EXPECT_EQ(m.queue_size, 1000);
  EXPECT_EQ(m.reconnect_min, 1);
  EXPECT_EQ(m.reconnect_max, 60);
}

TEST_F(MqttSection, EveryKeyIsTakenAndFilesComeFromTheSitesFolder) {
  site::SiteConfig s;
  std::string err;
  // Some values sit on their limits: qos 0 and queue_size 10 are the lowest allowed, and equal
  // reconnect times show that the maximum need only be no less than the minimum.
  ASSERT_TRUE(parse("{\"host\":\"broker.site.example\",\"client_id\":\"site-0042\","
                    "\"topic_prefix\":\"operator/r7/exchange-north\",\"username\":\"site-0042\","
                    "\"password_file\":\"pass\",\"tls\":{\"ca_file\":\"ca.pem\",\"cert_file\":\"client.pem\","
                    "\"key_file\":\"client.key\"},\"qos\":0,\"keepalive\":60,\"queue_size\":10,"
                    "\"reconnect_min\":2,\"reconnect_max\":2}",
                    s, err))
      << err;
  const site::MqttConfig& m = s.mqtt;
  EXPECT_EQ(m.host, "broker.site.example");
  EXPECT_EQ(m.port, 8883) << "TLS without a port: the TLS port";
  EXPECT_EQ(site::mqtt_client_id(s), "site-0042");
  EXPECT_EQ(site::mqtt_topic_prefix(s), "operator/r7/exchange-north");
  EXPECT_EQ(m.username, "site-0042");
  EXPECT_EQ(m.password_file, dir_ + "/pass");
  EXPECT_TRUE(m.tls);
  EXPECT_EQ(m.ca_file, dir_ + "/ca.pem");
  EXPECT_EQ(m.cert_file, dir_ + "/client.pem");
  EXPECT_EQ(m.key_file, dir_ + "/client.key");
  EXPECT_EQ(m.qos, 0);
  EXPECT_EQ(m.keepalive, 60);
  EXPECT_EQ(m.queue_size, 10);
  EXPECT_EQ(m.reconnect_min, 2);
  EXPECT_EQ(m.reconnect_max, 2);
  // A port that is given wins over the TLS default of 8883. The same result object is used again,
  // so the empty cert_file also shows that nothing of the first section is left over. A ca_file
  // alone is enough for TLS; only cert_file and key_file must come as a pair.
  ASSERT_TRUE(parse("{\"tls\":{\"ca_file\":\"ca.pem\"},\"port\":18883}", s, err)) << err;
  EXPECT_EQ(s.mqtt.port, 18883);
  EXPECT_TRUE(s.mqtt.cert_file.empty());
}

TEST_F(MqttSection, ErrorsNameTheKeyPath) {
  // Each row holds a section, the key path that must be blamed and a piece of the reason. A
  // missing partner is reported at the absent key: cert_file alone gives an error at
  // mqtt.tls.key_file, and key_file alone one at mqtt.tls.cert_file.
  const struct {
    std::string mqtt;
    std::string path;
    std::string reason;
  } cases[] = {
      {"[]", "mqtt", "must be an object, got an array"},
      {"{\"hots\":\"x\"}", "mqtt.hots", "unknown key (did you mean \"host\"?)"},
      {"{\"password\":\"secret\"}", "mqtt.password", "the password is not written in the site file"},
      {"{\"host\":\"\"}", "mqtt.host", "must not be empty"},
      {"{\"host\":\"a b\"}", "mqtt.host", "not a host name or address"},
      {"{\"port\":0}", "mqtt.port", "must be an integer 1..65535, got 0"},
      {"{\"port\":\"1883\"}", "mqtt.port", "got a text"},
      {"{\"client_id\":\"a b\"}", "mqtt.client_id", "printable characters without blanks"},
      {"{\"client_id\":\"" + std::string(129, 'c') + "\"}", "mqtt.client_id", "at most 128"},
      {"{\"topic_prefix\":\"norv/#\"}", "mqtt.topic_prefix", "wildcards"},
      {"{\"topic_prefix\":\"norv/+/x\"}", "mqtt.topic_prefix", "wildcards"},
      {"{\"topic_prefix\":\"/norv\"}", "mqtt.topic_prefix", "neither starts nor ends with /"},
      {"{\"topic_prefix\":\"norv/\"}", "mqtt.topic_prefix", "neither starts nor ends with /"},
      {"{\"topic_prefix\":\"a//b\"}", "mqtt.topic_prefix", "no empty level"},
      {"{\"topic_prefix\":\"a b\"}", "mqtt.topic_prefix", "without blanks"},
      {"{\"password_file\":\"pass\"}", "mqtt.password_file", "a password needs a \"username\""},
      {"{\"username\":\"u\",\"password_file\":\"missing\"}", "mqtt.password_file", "No such file"},
      {"{\"username\":\"u\",\"password_file\":\"folder\"}", "mqtt.password_file", "not a regular file"},
      {"{\"username\":\"u\",\"password_file\":\"pass-open\"}", "mqtt.password_file",
       "group or others may read it (mode 0644); chmod 600 it"},
      {"{\"username\":\"u\",\"password_file\":\"pass-group\"}", "mqtt.password_file", "(mode 0640)"},
      {"{\"tls\":{}}", "mqtt.tls.ca_file", "is required"},
      {"{\"tls\":true}", "mqtt.tls", "must be an object, got a boolean"},
      {"{\"tls\":{\"ca_file\":\"ca.pem\",\"cafile\":\"x\"}}", "mqtt.tls.cafile", "unknown key"},
      {"{\"tls\":{\"ca_file\":\"nope.pem\"}}", "mqtt.tls.ca_file", "No such file"},
      {"{\"tls\":{\"ca_file\":\"ca.pem\",\"cert_file\":\"client.pem\"}}", "mqtt.tls.key_file",
       "needs both \"cert_file\" and \"key_file\""},
      {"{\"tls\":{\"ca_file\":\"ca.pem\",\"key_file\":\"client.key\"}}", "mqtt.tls.cert_file", "needs both"},
      {"{\"tls\":{\"ca_file\":\"ca.pem\",\"cert_file\":\"client.pem\",\"key_file\":\"client-open.key\"}}",
       "mqtt.tls.key_file", "chmod 600 it"},
      {"{\"qos\":3}", "mqtt.qos", "must be an integer 0..2, got 3"},
      {"{\"keepalive\":4}", "mqtt.keepalive", "must be an integer 5..65535"},
      {"{\"queue_size\":9}", "mqtt.queue_size", "must be an integer 10..1000000"},
      {"{\"reconnect_min\":0}", "mqtt.reconnect_min", "must be an integer 1..3600"},
      {"{\"reconnect_min\":5,\"reconnect_max\":4}", "mqtt.reconnect_max",
       "must not be less than \"reconnect_min\" (5)"},
  };
  for (const auto& c : cases) {
    // A new result and message for each row, so that no row can pass on what an earlier one left
    // behind.
    site::SiteConfig s;
    std::string err;
    EXPECT_FALSE(parse(c.mqtt, s, err)) << c.mqtt;
    const std::string head = "t.json:1: " + c.path + ": ";
    // rfind with position 0 can only match at the very start, so this is a "starts with" test: the
    // label, the line and the key path must open the message.
    EXPECT_EQ(err.rfind(head, 0), 0u) << "expected \"" << head << "...\", got \"" << err << "\"";
    EXPECT_NE(err.find(c.reason), std::string::npos) << "expected \"" << c.reason << "\" in \"" << err << "\"";
    // The password is never in a message.
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
}

}  // namespace
