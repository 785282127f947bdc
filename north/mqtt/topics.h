#pragma once
// The topics the site host publishes under its prefix and the messages it
// sends there. Every JSON payload is one of the shared JSON forms, so a
// centre reads the same members here as from the HTTP API.
//
//   PREFIX/status                       "online" / "offline"   retained; the last will
//   PREFIX/host                         the client's counters  retained
//   PREFIX/devices/NAME/state           device_state_json       retained, after every round
//   PREFIX/devices/NAME/availability    "online" / "offline"   retained
//   PREFIX/devices/NAME/alarms          alarms_json             retained
//   PREFIX/devices/NAME/alarm           news_json of a change   not retained, QoS 1 or more
#include <cstdint>
#include <string>

#include "north/mqtt/publish_queue.h"
#include "site/state/site_state.h"

namespace north {
namespace mqtt {

class Topics {
 public:
  explicit Topics(std::string prefix) : prefix_(std::move(prefix)) {}
  const std::string& prefix() const { return prefix_; }
  std::string site_status() const { return prefix_ + "/status"; }
  std::string host() const { return prefix_ + "/host"; }
  std::string device_state(const std::string& device) const { return device_topic(device, "state"); }
  std::string device_availability(const std::string& device) const {
    return device_topic(device, "availability");
  }
  std::string device_alarms(const std::string& device) const { return device_topic(device, "alarms"); }
  std::string device_alarm_changes(const std::string& device) const {
    return device_topic(device, "alarm");
  }

 private:
  std::string device_topic(const std::string& device, const char* leaf) const {
    return prefix_ + "/devices/" + device + "/" + leaf;
  }
  std::string prefix_;
};

extern const char* const kOnline;   // "online"
extern const char* const kOffline;  // "offline"

// A device is online while its unit answers: its health is "answering".
bool device_online(const site::DeviceView& d);

Message state_message(const Topics& t, const site::DeviceView& d, int max_age,
                      norv::WallClock::time_point now, int qos);
Message alarms_message(const Topics& t, const site::DeviceView& d, int qos);
Message availability_message(const Topics& t, const std::string& device, bool online, int qos);
Message site_status_message(const Topics& t, bool online, int qos);
// An alarm that rose or cleared (news of those kinds): QoS at least 1.
Message alarm_change_message(const Topics& t, const site::News& n, int qos);

// What the client tells about itself on PREFIX/host.
struct ClientCounts {
  QueueCounts queue;
  std::uint64_t published = 0;       // handed to the broker and confirmed
  std::uint64_t connects = 0;        // connections made
  std::uint64_t news_lost = 0;       // site news the publisher fell behind on (a full refresh followed)
};
// {"site":..,"version":..,"time":ISO,"connects":N,"published":N,
//  "queue":{"queued":N,"capacity":N,"dropped":N,"dropped_state":N,
//  "dropped_retained":N,"dropped_alarm":N,"replaced":N},"news_lost":N}
std::string host_json(const std::string& site, const ClientCounts& c, norv::WallClock::time_point now);
Message host_message(const Topics& t, const std::string& site, const ClientCounts& c,
                     norv::WallClock::time_point now, int qos);

}  // namespace mqtt
}  // namespace north
