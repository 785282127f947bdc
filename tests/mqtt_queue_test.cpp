// The MQTT client's queue while the broker is away: a retained message
// replaces the one waiting for its topic, a full queue gives up the oldest
// state message first and alarm changes last, and every message given up
// is counted by its kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "north/mqtt/publish_queue.h"

namespace {

using north::mqtt::Message;
using north::mqtt::MessageKind;
using north::mqtt::PublishQueue;

Message msg(MessageKind kind, const std::string& topic, const std::string& payload) {
  Message m;
  m.kind = kind;
  m.topic = topic;
  m.payload = payload;
  m.retain = kind != MessageKind::AlarmChange;
  m.qos = 1;
  return m;
}
Message state(const std::string& dev, const std::string& p) { return msg(MessageKind::State, dev + "/state", p); }
Message other(const std::string& dev, const std::string& p) { return msg(MessageKind::Retained, dev + "/alarms", p); }
Message alarm(const std::string& dev, const std::string& p) { return msg(MessageKind::AlarmChange, dev + "/alarm", p); }

// What waits, oldest first, as "topic=payload".
std::vector<std::string> drain(PublishQueue& q) {
  std::vector<std::string> out;
  Message m;
  while (q.pop(m)) out.push_back(m.topic + "=" + m.payload);
  return out;
}

TEST(MqttQueue, KeepsTheOrderMessagesCameIn) {
  PublishQueue q(10);
  q.push(state("a", "1"));
  q.push(alarm("a", "rose"));
  q.push(state("b", "1"));
  EXPECT_EQ(drain(q), (std::vector<std::string>{"a/state=1", "a/alarm=rose", "b/state=1"}));
  const auto c = q.counts();
  EXPECT_EQ(c.dropped(), 0u);
  EXPECT_EQ(c.replaced, 0u);
}

TEST(MqttQueue, ARetainedMessageReplacesTheOneWaitingForItsTopic) {
  PublishQueue q(10);
  q.push(state("a", "round 1"));
  q.push(state("b", "round 1"));
  q.push(alarm("a", "rose"));
  q.push(alarm("a", "cleared"));  // changes are never merged
  q.push(state("a", "round 2"));
  q.push(other("a", "[x]"));
  q.push(other("a", "[]"));
  EXPECT_EQ(drain(q), (std::vector<std::string>{"b/state=round 1", "a/alarm=rose", "a/alarm=cleared",
                                                "a/state=round 2", "a/alarms=[]"}));
  const auto c = q.counts();
  EXPECT_EQ(c.replaced, 2u);
  EXPECT_EQ(c.dropped(), 0u);
}

// A full queue: which message goes, for each mix of what waits and what
// comes.
TEST(MqttQueue, AFullQueueGivesUpStatesFirstAndAlarmChangesLast) {
  struct Case {
    const char* what;
    std::vector<Message> waiting;  // fills the queue of 3
    Message incoming;
    std::vector<std::string> left;
    unsigned dropped_state, dropped_retained, dropped_alarm;
  };
  const std::vector<Case> cases = {
      {"the oldest state goes for an alarm change",
       {state("a", "1"), alarm("a", "r"), state("b", "1")}, alarm("b", "r"),
       {"a/alarm=r", "b/state=1", "b/alarm=r"}, 1, 0, 0},
      {"the oldest state goes for a new state of another device",
       {state("a", "1"), state("b", "1"), state("c", "1")}, state("d", "1"),
       {"b/state=1", "c/state=1", "d/state=1"}, 1, 0, 0},
      {"no state waiting: the oldest other retained message goes",
       {other("a", "x"), alarm("a", "r"), other("b", "y")}, alarm("b", "r"),
       {"a/alarm=r", "b/alarms=y", "b/alarm=r"}, 0, 1, 0},
      {"only alarm changes waiting: a state is given up itself",
       {alarm("a", "1"), alarm("a", "2"), alarm("a", "3")}, state("a", "1"),
       {"a/alarm=1", "a/alarm=2", "a/alarm=3"}, 1, 0, 0},
      {"only alarm changes waiting: an other retained message is given up itself",
       {alarm("a", "1"), alarm("a", "2"), alarm("a", "3")}, other("a", "x"),
       {"a/alarm=1", "a/alarm=2", "a/alarm=3"}, 0, 1, 0},
      {"only alarm changes waiting: the oldest change goes for a new one",
       {alarm("a", "1"), alarm("a", "2"), alarm("a", "3")}, alarm("a", "4"),
       {"a/alarm=2", "a/alarm=3", "a/alarm=4"}, 0, 0, 1},
      {"a replacement makes its own room: nothing is dropped",
       {state("a", "1"), alarm("a", "r"), alarm("a", "c")}, state("a", "2"),
       {"a/alarm=r", "a/alarm=c", "a/state=2"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PublishQueue q(3);
    for (const Message& m : c.waiting) q.push(m);
    ASSERT_EQ(q.size(), 3u);
    q.push(c.incoming);
    const auto n = q.counts();
    EXPECT_EQ(n.dropped_state, c.dropped_state);
    EXPECT_EQ(n.dropped_retained, c.dropped_retained);
    EXPECT_EQ(n.dropped_alarm, c.dropped_alarm);
    EXPECT_EQ(n.dropped(), static_cast<std::uint64_t>(c.dropped_state + c.dropped_retained + c.dropped_alarm));
    EXPECT_EQ(drain(q), c.left);
  }
}

TEST(MqttQueue, AlarmChangesOutlastALongOutage) {
  // A broker away for many rounds: two devices' states every round and a
  // few alarm changes; the changes all survive, the states are the latest.
  PublishQueue q(8);
  for (int round = 1; round <= 100; ++round) {
    q.push(state("a", std::to_string(round)));
    q.push(state("b", std::to_string(round)));
    if (round % 25 == 0) q.push(alarm("a", std::to_string(round)));
  }
  EXPECT_EQ(drain(q), (std::vector<std::string>{"a/alarm=25", "a/alarm=50", "a/alarm=75", "a/state=100",
                                                "b/state=100", "a/alarm=100"}));
  EXPECT_EQ(q.counts().dropped(), 0u);
  EXPECT_EQ(q.counts().replaced, 198u);
}

TEST(MqttQueue, HandedBackMessagesGoFirstUnlessANewerOneWaits) {
  PublishQueue q(3);
  q.push(alarm("a", "2"));
  q.push(state("a", "new"));
  // Sent but not confirmed when the connection broke: back to the front.
  q.push_front(alarm("a", "1"));
  // An older state of a topic that has a newer one waiting is not put back.
  q.push_front(state("a", "old"));
  EXPECT_EQ(q.counts().replaced, 1u);
  // A full queue: the oldest state gives way to a handed-back change.
  q.push_front(alarm("a", "0"));
  EXPECT_EQ(q.counts().dropped_state, 1u);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"a/alarm=0", "a/alarm=1", "a/alarm=2"}));
}

TEST(MqttQueue, CountsWhatWaitsAndItsCapacity) {
  PublishQueue q(5);
  q.push(state("a", "1"));
  q.push(alarm("a", "r"));
  const auto c = q.counts();
  EXPECT_EQ(c.queued, 2u);
  EXPECT_EQ(c.capacity, 5u);
  Message m;
  ASSERT_TRUE(q.pop(m));
  EXPECT_EQ(q.counts().queued, 1u);
}

}  // namespace
