// The MQTT client's topics and payloads: where each message goes under the
// site's prefix, its QoS and retain flag, and payloads that are the shared
// JSON forms (a device's state is its summary and its record).
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstring>
#include <memory>
#include <string>

#include "north/json_forms.h"
#include "north/mqtt/topics.h"
#include "site/config/site_file.h"

namespace {

using namespace north::mqtt;

// Builds site and device values by hand, passes them to the north::mqtt message functions and
// checks the topic, flags and payload that come back; the messages are inspected, not sent. view()
// supplies the answering device that most tests start from, and a test changes a copy of it to
// reach another case. JSON payloads go through parse(), so key order and spacing do not matter. A
// text that does not parse is recorded as a failure, but the test goes on with whatever value was
// read.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string err;
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << err << ": " << text;
  return v;
}

// The health entry repeats the device's name and line, and the one active alarm dates from the
// record's own time. Tests rely on the record being two seconds old, on the single alarm and on
// the Answering state.
site::DeviceView view() {
  site::DeviceView d;
  d.name = "rack-1";
  d.line = "bus";
  d.address = 3;
  d.data_id = 5535;
  d.device_type = "norv_538";
  d.health.name = d.name;
  d.health.line = d.line;
  d.health.state = site::HealthState::Answering;
  d.health.rounds = 7;
  d.has_record = true;
  d.round = 7;
  d.record_time = norv::WallClock::now() - std::chrono::seconds(2);
  site::ActiveAlarm a;
  a.key = "p40_44_3";
  a.signal_id = "419415001";
  a.number = 3;
  a.level = 1;
  a.value = "0";
  // The literal is in two pieces because a hex escape takes in all hex digits that follow it:
  // joined, \xac1 would be read as one escape, too large for a char.
  a.name = "\xe7\xac\xac" "1";
  a.since = d.record_time;
  d.alarms.push_back(a);
  return d;
}

// The prefix has a slash of its own and is used as it stands. The alarm list and the alarm changes
// differ by one letter, alarms against alarm, so a subscriber to one does not get the other.
TEST(MqttTopics, EveryTopicSitsUnderThePrefix) {
  const Topics t("norv/exchange-north");
  EXPECT_EQ(t.site_status(), "norv/exchange-north/status");
  EXPECT_EQ(t.host(), "norv/exchange-north/host");
  EXPECT_EQ(t.device_state("rack-1"), "norv/exchange-north/devices/rack-1/state");
  EXPECT_EQ(t.device_availability("rack-1"), "norv/exchange-north/devices/rack-1/availability");
  EXPECT_EQ(t.device_alarms("rack-1"), "norv/exchange-north/devices/rack-1/alarms");
  EXPECT_EQ(t.device_alarm_changes("rack-1"), "norv/exchange-north/devices/rack-1/alarm");
}

// With nothing configured, the prefix joins norv and the site name with a slash, the client id
// with a hyphen. A configured value replaces the whole text: neither norv nor the site name is
// added to it.
TEST(MqttTopics, DefaultPrefixAndClientIdComeFromTheSiteName) {
  site::SiteConfig s;
  s.name = "exchange-north";
  EXPECT_EQ(site::mqtt_topic_prefix(s), "norv/exchange-north");
  EXPECT_EQ(site::mqtt_client_id(s), "norv-exchange-north");
  s.mqtt.topic_prefix = "operator/region-7/exchange-north";
  s.mqtt.client_id = "site-0042";
  EXPECT_EQ(site::mqtt_topic_prefix(s), "operator/region-7/exchange-north");
  EXPECT_EQ(site::mqtt_client_id(s), "site-0042");
}

TEST(MqttTopics, StateIsTheSummaryAndTheRecord) {
  const Topics t("p");
  const site::DeviceView d = view();
  // Taken once and passed to each call below, so the ages in the state message and in the
  // separately built summary come from the same moment and can be compared exactly.
  const auto now = norv::WallClock::now();
  const Message m = state_message(t, d, 15, now, 0);
  EXPECT_EQ(m.topic, "p/devices/rack-1/state");
  EXPECT_TRUE(m.retain);
  EXPECT_EQ(m.qos, 0);
  EXPECT_EQ(m.kind, MessageKind::State);
  const Json::Value v = parse(m.payload);
  const Json::Value summary = parse(north::device_summary_json(d, 15, now));
  // Walks the summary's keys only, so the state may hold more than the summary, as it does with
  // the record, but may not leave out or alter a summary value.
  for (const std::string& key : summary.getMemberNames()) EXPECT_EQ(v[key], summary[key]) << key;
  EXPECT_EQ(v["name"].asString(), "rack-1");
  EXPECT_EQ(v["health"]["state"].asString(), "answering");
  EXPECT_FALSE(v["stale"].asBool());
  // view() read the clock slightly before now was taken, so the age is a little over 2; the
  // tolerance lets a slow machine reach 3.
  EXPECT_NEAR(v["age"].asDouble(), 2.0, 1.0);
  EXPECT_EQ(v["active_alarms"].asInt(), 1);
  ASSERT_TRUE(v["record"].isObject());
  const Json::Value rec = parse(north::device_record_json(d, 15, now));
  EXPECT_EQ(v["record"], rec["record"]);

  // Without a record: null, and stale.
  site::DeviceView none = d;
  // Only the flag changes; record_time is still two seconds old. The null age and the stale mark
  // must therefore come from the missing record and not from its time.
  none.has_record = false;
  const Json::Value n = parse(state_message(t, none, 15, now, 1).payload);
  EXPECT_TRUE(n["record"].isNull());
  EXPECT_TRUE(n["age"].isNull());
  EXPECT_TRUE(n["stale"].asBool());
  // An old record is stale.
  site::DeviceView old = d;
  // With 15 passed as the limit, an age of 60 seconds is stale, while the 2 seconds of view() were
  // not.
  old.record_time = now - std::chrono::seconds(60);
  EXPECT_TRUE(parse(state_message(t, old, 15, now, 1).payload)["stale"].asBool());
}

TEST(MqttTopics, AlarmListAndAlarmChanges) {
  const Topics t("p");
  const site::DeviceView d = view();
  const Message list = alarms_message(t, d, 0);
  EXPECT_EQ(list.topic, "p/devices/rack-1/alarms");
  EXPECT_TRUE(list.retain);
  EXPECT_EQ(list.kind, MessageKind::Retained);
  const Json::Value l = parse(list.payload);
  ASSERT_TRUE(l.isArray());
  // Stops the test on another size, since the checks below read element 0.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["key"].asString(), "p40_44_3");
  EXPECT_EQ(l[0]["signal_id"].asString(), "419415001");
  EXPECT_EQ(l[0]["number"].asInt(), 3);

  site::News n;
  n.seq = 41;
  n.kind = site::NewsKind::AlarmRose;
  n.device = d.name;
  n.time = d.record_time;
  n.alarm = d.alarms[0];
  // Changes are not retained and go with QoS 1 at least.
  for (int qos : {0, 1, 2}) {
    const Message c = alarm_change_message(t, n, qos);
    EXPECT_EQ(c.topic, "p/devices/rack-1/alarm");
    EXPECT_FALSE(c.retain);
    EXPECT_EQ(c.kind, MessageKind::AlarmChange);
    // The floor at work: 0 goes out as 1, while 1 and 2 stay as they are.
    EXPECT_EQ(c.qos, qos < 1 ? 1 : qos);
  }
  const Json::Value v = parse(alarm_change_message(t, n, 0).payload);
  EXPECT_EQ(v["event"].asString(), "alarm_rose");
  EXPECT_EQ(v["device"].asString(), "rack-1");
  EXPECT_EQ(v["alarm"]["level"].asInt(), 1);
  // The same news with only its kind changed, which shows that the event text follows the kind.
  n.kind = site::NewsKind::AlarmCleared;
  EXPECT_EQ(parse(alarm_change_message(t, n, 0).payload)["event"].asString(), "alarm_cleared");
}

// Each case keeps the fresh record from view() and changes only the health state, so a recent
// record alone does not make a device online. Stalled, Stale and LineLost count as offline, and so
// does Starting, before the unit has answered.
TEST(MqttTopics, ADeviceIsOnlineOnlyWhileItsUnitAnswers) {
  const struct {
    site::HealthState state;
    bool online;
  } cases[] = {
      {site::HealthState::Starting, false}, {site::HealthState::Answering, true},
      {site::HealthState::Stalled, false},  {site::HealthState::Stale, false},
      {site::HealthState::LineLost, false},
  };
  const Topics t("p");
  for (const auto& c : cases) {
    site::DeviceView d = view();
    d.health.state = c.state;
    SCOPED_TRACE(site::health_state_name(c.state));
    EXPECT_EQ(device_online(d), c.online);
    const Message m = availability_message(t, d.name, device_online(d), 1);
    EXPECT_EQ(m.topic, "p/devices/rack-1/availability");
    // Availability is a bare word and not JSON, so it is compared without parse().
    EXPECT_EQ(m.payload, c.online ? "online" : "offline");
    EXPECT_TRUE(m.retain);
  }
  const Message s = site_status_message(t, false, 1);
  EXPECT_EQ(s.topic, "p/status");
  EXPECT_EQ(s.payload, "offline");
  EXPECT_TRUE(s.retain);
  EXPECT_EQ(site_status_message(t, true, 1).payload, "online");
}

// The values in the queue part all differ, so a counter written under another one's key would fail
// the test.
TEST(MqttTopics, HostCountersShowTheDrops) {
  ClientCounts c;
  c.connects = 2;
  c.published = 120;
  c.news_lost = 4;
  c.queue.queued = 3;
  c.queue.capacity = 1000;
  c.queue.dropped_state = 5;
  c.queue.dropped_retained = 1;
  c.queue.dropped_alarm = 2;
  c.queue.replaced = 17;
  const Message m = host_message(Topics("p"), "exchange-north", c, norv::WallClock::now(), 0);
  EXPECT_EQ(m.topic, "p/host");
  EXPECT_TRUE(m.retain);
  const Json::Value v = parse(m.payload);
  EXPECT_EQ(v["site"].asString(), "exchange-north");
  EXPECT_EQ(v["connects"].asInt(), 2);
  EXPECT_EQ(v["published"].asInt(), 120);
  EXPECT_EQ(v["news_lost"].asInt(), 4);
  EXPECT_EQ(v["queue"]["queued"].asInt(), 3);
  EXPECT_EQ(v["queue"]["capacity"].asInt(), 1000);
  // The total is the sum of the three kinds, 5 + 1 + 2 = 8. The 17 replaced messages are not in
  // it, because a newer message took their place.
  EXPECT_EQ(v["queue"]["dropped"].asInt(), 8);
  EXPECT_EQ(v["queue"]["dropped_state"].asInt(), 5);
  EXPECT_EQ(v["queue"]["dropped_retained"].asInt(), 1);
  EXPECT_EQ(v["queue"]["dropped_alarm"].asInt(), 2);
  EXPECT_EQ(v["queue"]["replaced"].asInt(), 17);
}

}  // namespace
