/*
 * Builds the messages the site host publishes: each builder pairs a topic from Topics with a
 * payload, either JSON or the online/offline words, and hands both to make(). The retain flag and
 * the kind set here steer PublishQueue later: a retained message replaces a waiting one for its
 * topic, and the kind decides what is dropped first when the queue is full. Nothing is sent or
 * remembered here.
 */
#include "north/mqtt/topics.h"

#include <algorithm>

#include "north/json_forms.h"
#include "norv_version.h"
#include "common/json_out.h"

namespace north {
namespace mqtt {

const char* const kOnline = "online";
const char* const kOffline = "offline";

bool device_online(const site::DeviceView& d) {
  return d.health.state == site::HealthState::Answering;
}

namespace {

Message make(std::string topic, std::string payload, int qos, bool retain, MessageKind kind) {
  Message m;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  m.qos = qos;
  m.retain = retain;
  m.kind = kind;
  return m;
}

}  // namespace

// The one builder that uses MessageKind::State, so these messages are the first given up when the
// queue is full.
Message state_message(const Topics& t, const site::DeviceView& d, int max_age,
                      norv::WallClock::time_point now, int qos) {
  return make(t.device_state(d.name), device_state_json(d, max_age, now), qos, true,
              MessageKind::State);
}

Message alarms_message(const Topics& t, const site::DeviceView& d, int qos) {
  return make(t.device_alarms(d.name), alarms_json(d), qos, true, MessageKind::Retained);
}

// Takes the name and the flag rather than a DeviceView, so the caller decides what counts as
// online, for instance with device_online().
Message availability_message(const Topics& t, const std::string& device, bool online, int qos) {
  return make(t.device_availability(device), online ? kOnline : kOffline, qos, true,
              MessageKind::Retained);
}

Message site_status_message(const Topics& t, bool online, int qos) {
  return make(t.site_status(), online ? kOnline : kOffline, qos, true, MessageKind::Retained);
}

Message alarm_change_message(const Topics& t, const site::News& n, int qos) {
  // QoS is raised to at least 1, so 0 becomes 1 while 2 stays 2. It is not retained, so in the
  // queue a later change never replaces an earlier one.
  return make(t.device_alarm_changes(n.device), news_json(n), std::max(qos, 1), false,
              MessageKind::AlarmChange);
}

// Counters are written as bare numbers and strings go through json_string(). "dropped" is the sum
// of the three per-kind counters that follow it; "replaced" is not part of it.
std::string host_json(const std::string& site, const ClientCounts& c, norv::WallClock::time_point now) {
  const QueueCounts& q = c.queue;
  return "{\"site\":" + norv::json_string(site) + ",\"version\":" + norv::json_string(NORV_VERSION) +
         ",\"time\":" + norv::json_string(norv::iso_local_time(now)) +
         ",\"connects\":" + std::to_string(c.connects) + ",\"published\":" + std::to_string(c.published) +
         ",\"queue\":{\"queued\":" + std::to_string(q.queued) + ",\"capacity\":" + std::to_string(q.capacity) +
         ",\"dropped\":" + std::to_string(q.dropped()) + ",\"dropped_state\":" + std::to_string(q.dropped_state) +
         ",\"dropped_retained\":" + std::to_string(q.dropped_retained) +
         ",\"dropped_alarm\":" + std::to_string(q.dropped_alarm) + ",\"replaced\":" + std::to_string(q.replaced) +
         "},\"news_lost\":" + std::to_string(c.news_lost) + "}";
}

Message host_message(const Topics& t, const std::string& site, const ClientCounts& c,
                     norv::WallClock::time_point now, int qos) {
  return make(t.host(), host_json(site, c, now), qos, true, MessageKind::Retained);
}

}  // namespace mqtt
}  // namespace north
