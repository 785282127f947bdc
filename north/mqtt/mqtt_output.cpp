#include "north/mqtt/mqtt_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace north {
namespace mqtt {

namespace {

constexpr std::size_t kNewsBatch = 512;
// How long the publisher waits for news before it looks at its flags.
constexpr std::chrono::milliseconds kNewsWait(200);
// The counters on PREFIX/host go out at most this often.
constexpr std::chrono::seconds kHostEvery(10);
// A clean stop waits this long for the last messages.
constexpr std::chrono::milliseconds kStopWait(2000);

bool same(const site::MqttConfig& a, const site::MqttConfig& b) {
  return a.enabled == b.enabled && a.host == b.host && a.port == b.port && a.client_id == b.client_id &&
         a.topic_prefix == b.topic_prefix && a.username == b.username &&
         a.password_file == b.password_file && a.tls == b.tls && a.ca_file == b.ca_file &&
         a.cert_file == b.cert_file && a.key_file == b.key_file && a.qos == b.qos &&
         a.keepalive == b.keepalive && a.queue_size == b.queue_size &&
         a.reconnect_min == b.reconnect_min && a.reconnect_max == b.reconnect_max;
}

}  // namespace

bool mqtt_changed(const site::SiteConfig& running, const site::SiteConfig& next) {
  if (!running.mqtt.enabled && !next.mqtt.enabled) return false;
  return !same(running.mqtt, next.mqtt) || running.name != next.name;
}

bool read_password_file(const std::string& path, std::string& password, std::string& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = "mqtt.password_file: " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077)) {
    ::close(fd);
    err = "mqtt.password_file: " + path + ": must be a regular file only its owner may read (chmod 600 it)";
    return false;
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = "mqtt.password_file: " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;
  }
  ::close(fd);
  const auto eol = text.find_first_of("\r\n");
  if (eol != std::string::npos) text.resize(eol);
  if (text.empty()) {
    err = "mqtt.password_file: " + path + ": the first line is empty";
    return false;
  }
  password = std::move(text);
  return true;
}

MqttOutput::MqttOutput(site::SiteState& state, Log log) : state_(state), log_(std::move(log)) {}

MqttOutput::~MqttOutput() { stop(); }

bool MqttOutput::start(const site::SiteConfig& cfg, std::string& err) {
  cfg_ = cfg.mqtt;
  site_ = cfg.name;
  topics_ = std::make_unique<Topics>(site::mqtt_topic_prefix(cfg));
  ClientSettings s;
  s.host = cfg_.host;
  s.port = cfg_.port;
  s.client_id = site::mqtt_client_id(cfg);
  s.username = cfg_.username;
  if (!cfg_.password_file.empty()) {
    if (!read_password_file(cfg_.password_file, s.password, err)) return false;
    s.has_password = true;
  }
  s.tls = cfg_.tls;
  s.ca_file = cfg_.ca_file;
  s.cert_file = cfg_.cert_file;
  s.key_file = cfg_.key_file;
  s.keepalive = cfg_.keepalive;
  s.reconnect_min = cfg_.reconnect_min;
  s.reconnect_max = cfg_.reconnect_max;
  s.queue_size = static_cast<std::size_t>(cfg_.queue_size);
  s.will = site_status_message(*topics_, false, std::max(cfg_.qos, 1));
  client_ = std::make_unique<Client>(std::move(s), log_);
  client_->set_on_connect([this] {
    // The site is online before anything else is said; the rest of the
    // retained state follows from the publisher thread.
    client_->publish(site_status_message(*topics_, true, std::max(cfg_.qos, 1)), true);
    refresh_wanted_ = true;
  });
  if (!client_->start(err)) {
    err = "mqtt: " + err;
    client_.reset();
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void MqttOutput::stop() {
  if (!client_) return;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Every device and then the site go offline: a clean stop is not a death,
  // so the last will is not what tells it.
  std::vector<Message> last;
  for (const std::string& name : published_devices_)
    last.push_back(availability_message(*topics_, name, false, std::max(cfg_.qos, 1)));
  last.push_back(site_status_message(*topics_, false, std::max(cfg_.qos, 1)));
  client_->stop(std::move(last), kStopWait);
  client_.reset();
}

ClientCounts MqttOutput::counts() const {
  ClientCounts c = client_ ? client_->counts() : ClientCounts{};
  c.news_lost = news_lost_;
  return c;
}

void MqttOutput::publish_device(const site::DeviceView& d, bool state, bool alarms, bool availability) {
  const int q = cfg_.qos;
  if (availability) {
    const bool online = device_online(d);
    const auto told = told_online_.find(d.name);
    if (told == told_online_.end() || told->second != online) {
      told_online_[d.name] = online;
      client_->publish(availability_message(*topics_, d.name, online, q));
    }
  }
  if (alarms) client_->publish(alarms_message(*topics_, d, q));
  if (state) client_->publish(state_message(*topics_, d, state_.max_age(), norv::WallClock::now(), q));
}

void MqttOutput::publish_host(norv::WallClock::time_point now) {
  ClientCounts c = counts();
  host_told_ = c.queue.dropped() + c.queue.replaced + c.published + c.connects + c.news_lost;
  client_->publish(host_message(*topics_, site_, c, now, std::max(cfg_.qos, 1)));
}

void MqttOutput::refresh() {
  const site::SiteSnapshot snap = state_.snapshot();
  std::set<std::string> now_there;
  told_online_.clear();
  for (const site::DeviceView& d : snap.devices) {
    now_there.insert(d.name);
    publish_device(d, true, true, true);
  }
  // A device the site no longer has: its retained messages are cleared
  // (an empty retained message removes the broker's copy).
  for (const std::string& gone : published_devices_) {
    if (now_there.count(gone)) continue;
    for (const std::string& topic : {topics_->device_state(gone), topics_->device_alarms(gone),
                                     topics_->device_availability(gone)}) {
      Message m;
      m.topic = topic;
      m.qos = cfg_.qos;
      m.retain = true;
      m.kind = MessageKind::Retained;
      client_->publish(std::move(m));
    }
  }
  published_devices_ = std::move(now_there);
  publish_host(norv::WallClock::now());
}

void MqttOutput::run() {
  // Everything retained goes out once a connection is made (the client
  // asks for a refresh then); until then only alarm changes wait.
  std::uint64_t after = state_.last_seq();
  auto host_at = std::chrono::steady_clock::now();
  // What the news of one batch asks for, per device.
  struct Wants {
    bool state = false, alarms = false, availability = false;
  };
  std::map<std::string, Wants> wants;
  std::vector<site::News> news;
  for (;;) {
    // Once told to stop, one last pass takes what the site did since the
    // last look (the final round's state, its alarm changes) before the
    // devices and the site are said to be offline.
    const bool stopping = stop_;
    if (refresh_wanted_.exchange(false)) {
      after = state_.last_seq();
      refresh();
    }
    if (state_.wait_news(after, stopping ? std::chrono::milliseconds(0) : kNewsWait)) {
      std::uint64_t lost = 0;
      news = state_.news_since(after, kNewsBatch, lost);
      if (lost > 0) {
        news_lost_ += lost;
        refresh_wanted_ = true;
      }
      bool site_news = false;
      for (const site::News& n : news) {
        after = n.seq;
        switch (n.kind) {
          case site::NewsKind::Round: wants[n.device].state = true; break;
          case site::NewsKind::AlarmRose:
          case site::NewsKind::AlarmCleared:
            client_->publish(alarm_change_message(*topics_, n, cfg_.qos));
            wants[n.device].alarms = true;
            wants[n.device].state = true;
            break;
          case site::NewsKind::Health:
            wants[n.device].availability = true;
            wants[n.device].state = true;
            break;
          case site::NewsKind::Site: site_news = true; break;
        }
      }
      if (site_news) {
        // Loaded or reloaded: the devices may differ.
        refresh();
      } else {
        for (auto& [name, w] : wants) {
          if (!(w.state || w.alarms || w.availability)) continue;
          if (state_.device(name, view_)) publish_device(view_, w.state, w.alarms, w.availability);
          w = Wants{};
        }
      }
      for (auto& kv : wants) kv.second = Wants{};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - host_at >= kHostEvery) {
      host_at = now;
      const ClientCounts c = counts();
      if (c.queue.dropped() + c.queue.replaced + c.published + c.connects + c.news_lost != host_told_)
        publish_host(norv::WallClock::now());
    }
    if (stopping) break;
  }
}

}  // namespace mqtt
}  // namespace north
