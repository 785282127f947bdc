#pragma once
// The site host's MQTT output: a publisher thread that follows the site's
// news and turns it into messages (north/mqtt/topics.h), and the client
// that carries them to the broker (north/mqtt/client.h). Neither ever
// waits on the thread that drives the lines: the publisher copies what it
// needs out of the site state and formats it on its own thread.
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "north/mqtt/client.h"
#include "north/mqtt/topics.h"
#include "site/state/control_desk.h"
#include "site/config/site_file.h"
#include "site/state/site_state.h"

namespace north {
namespace mqtt {

// Whether two site files configure the MQTT output differently (the
// section, or the site's name that gives the default prefix and id).
bool mqtt_changed(const site::SiteConfig& running, const site::SiteConfig& next);

// Reads the broker password: the first line of the file, which must be a
// regular file neither the group nor others may read. False with err.
bool read_password_file(const std::string& path, std::string& password, std::string& err);

class MqttOutput {
 public:
  using Log = Client::Log;
  MqttOutput(site::SiteState& state, Log log);
  ~MqttOutput();

  // Starts the client and the publisher for cfg.mqtt; false with a one-line
  // reason when a file cannot be used.
  bool start(const site::SiteConfig& cfg, std::string& err);
  // Publishes every device offline and the site offline, disconnects
  // cleanly and joins the threads.
  void stop();

  ClientCounts counts() const;

 private:
  void run();
  // Every device's retained messages, the site online and the counters.
  void refresh();
  void publish_device(const site::DeviceView& d, bool state, bool alarms, bool availability);
  void publish_host(norv::WallClock::time_point now);

  site::SiteState& state_;
  Log log_;
  site::MqttConfig cfg_;
  std::string site_;
  std::unique_ptr<Topics> topics_;
  std::unique_ptr<Client> client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refresh_wanted_{false};
  std::atomic<std::uint64_t> news_lost_{0};
  // Only the publisher thread.
  std::set<std::string> published_devices_;
  std::map<std::string, bool> told_online_;  // the availability last published per device
  site::DeviceView view_;
  std::uint64_t host_told_ = 0;  // dropped + published + connects when the counters were last sent
};

}  // namespace mqtt
}  // namespace north
