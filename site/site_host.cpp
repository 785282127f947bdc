#include "site/site_host.h"

#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "host/event_loop.h"
#include "host/host_sink.h"
#include "host/line.h"
#include "host/pmbus_protocol.h"
#include "host/smd_controller.h"
#include "host/trace_port.h"
#include "host/trace_recorder.h"
#include "sim/sim_service.h"
#include "sim/unit_spec.h"
#include "record/alarm_names.h"
#include "site/state/alarm_tracker.h"
#include "site/storage/cache_file.h"
#include "site/storage/event_log.h"
#include "site/storage/history_db.h"
#include "site/storage/history_writer.h"
#include "common/json_out.h"
#include "site/state/link_state.h"
#include "site/storage/log_file.h"
#include "common/log_text.h"
#include "site/service_notify.h"
#include "common/output_file.h"
#include "site/plugin_loader.h"
#include "record/record_fields.h"
#include "site/console/status_out.h"
#include "site/console/status_view.h"
#include "site/state/device_health.h"
#include "site/console/host_view.h"
#include "site/single_run.h"
#include "site/console/single_view.h"
#include "site/config/site_file.h"
#include "site/console/site_view.h"

namespace site {

std::string site_option_conflict(const site::HostOptions& o) {
  // What a site file says of each device: its line, plug-in, configuration,
  // address and data id, and where its cached record is kept.
  const std::pair<bool, const char*> single[] = {
      {o.port != "sim", "--port"},         {!o.config.empty(), "--config"},
      {o.address >= 0, "--address"},       {!o.scenario.empty(), "--scenario"},
      {o.id != 1, "--id"},                 {!o.cache.empty(), "--cache"},
      {!o.plugin.empty(), "--plugin"},     {!o.type.empty(), "--type"},
      {o.baud > 0, "--baud"}};
  for (const auto& s : single)
    if (s.first)
      return std::string(s.second) +
             " belongs to a single-device run; with --site the site file names the lines and "
             "devices";
  // A control is given to one device, and the command line names none.
  if (!o.controls.empty())
    return "--control belongs to a single-device run; with --site remote controls come through "
           "the site's outputs";
  return std::string();
}

void apply_option_overrides(const site::HostOptions& o, SiteConfig& cfg) {
  // Settings given on the command line win over the site file's, as
  // --history and --events do.
  const site::HostOptions defaults;
  if (o.max_age != defaults.max_age) cfg.max_age = static_cast<int>(o.max_age);
  if (o.retry_interval != defaults.retry_interval)
    cfg.retry_interval = static_cast<int>(o.retry_interval);
  if (o.cache_max_age != defaults.cache_max_age) cfg.cache_max_age = static_cast<int>(o.cache_max_age);
  if (o.history_keep_days != defaults.history_keep_days)
    cfg.history_keep_days = static_cast<int>(o.history_keep_days);
  if (o.http_port >= 0) {
    // The server's address and port; the rest of the file's "http" section
    // (controls, bounds) stays.
    cfg.http.enabled = true;
    cfg.http.port = o.http_port;
    if (!o.http_listen.empty()) cfg.http.listen = o.http_listen;
  }
}

namespace {

using Mono = std::chrono::steady_clock;
using norv::WallClock;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
EventLoop* g_loop = nullptr;

extern "C" void site_on_stop(int) {
  g_stop = 1;
  if (g_loop) g_loop->Wake();
}
extern "C" void site_on_reload(int) {
  g_reload = 1;
  if (g_loop) g_loop->Wake();
}

void install_signals() {
  struct sigaction sa{};
  sa.sa_handler = site_on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction hup{};
  hup.sa_handler = site_on_reload;
  sigemptyset(&hup.sa_mask);
  hup.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &hup, nullptr);
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

// Who a control given on the command line comes from.
constexpr const char* kCommandLine = "command line";

// Half the service manager's watchdog interval (zero when it wants none):
// the longest the loop may sleep, so a site whose lines are all quiet still
// tells the manager it is alive.
std::chrono::microseconds watchdog_half() {
  static const std::chrono::microseconds half = [] {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
      return std::chrono::microseconds(static_cast<long long>(usec / 2));
    return std::chrono::microseconds(0);
  }();
  return half;
}

// {"event":"site","file":F,"loaded":B,"devices":N|"error":T}: the site file
// was read (at start or on SIGHUP) and taken or refused.
std::string site_loaded_event(const std::string& file, std::size_t devices) {
  return "{\"event\":\"site\",\"file\":" + norv::json_string(file) +
         ",\"loaded\":true,\"devices\":" + std::to_string(devices) + "}";
}
std::string site_refused_event(const std::string& file, const std::string& why) {
  return "{\"event\":\"site\",\"file\":" + norv::json_string(file) +
         ",\"loaded\":false,\"error\":" + norv::json_string(why) + "}";
}

// The simulated lines' log: one JSON line per entry, with the line's name.
// Written from the simulators' threads.
class SimLogFile {
 public:
  ~SimLogFile() {
    if (f_) std::fclose(f_);
  }
  bool open(const std::string& path, std::string& err) {
    f_ = std::fopen(path.c_str(), "a");
    if (!f_) err = "cannot open the simulated lines' log " + path + ": " + std::strerror(errno);
    return f_ != nullptr;
  }
  void write(const std::string& line_name, const norvsim::LogEntry& e) {
    const std::string j = norvsim::format_log_json(e);
    const std::string text =
        j.size() > 1 ? "{\"line\":" + norv::json_string(line_name) + "," + j.substr(1) : j;
    std::lock_guard<std::mutex> l(mu_);
    std::fputs(text.c_str(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_ = nullptr;
};

class SiteHost;
struct DeviceSlot;

// Every report of one device, with the device it came from.
class SlotSink : public HostSink {
 public:
  explicit SlotSink(DeviceSlot& s) : slot_(s) {}
  bool OnSendSP(unsigned int, int data_id, const unsigned char* data, unsigned int len,
                bool) override;
  bool OnSaveHistory(unsigned int device_id, const unsigned char* data, unsigned int len) override;
  bool OnCheckThresholdBool(unsigned int, int level, const std::string& key,
                            const std::string& signal_id, const std::string& value,
                            const std::string& name, bool outcome, unsigned short number) override;
  bool OnCheckAOReport(unsigned int, const std::string& name, float value) override;
  bool OnCheckThreshold(unsigned int, const std::string& name, const std::string& text,
                        float value, int flag) override;
  bool OnBatchCheckThreshold(unsigned int, const std::vector<rule_value>& rules) override;
  void OnReset(unsigned int) override;
  void OnCommand(unsigned int, unsigned char cid1, unsigned char cid2, const unsigned char* data,
                 std::size_t n) override;
  void OnAnswer(unsigned int, unsigned char cid1, unsigned char rtn, const unsigned char* info,
                std::size_t n) override;
  void OnTransportError(unsigned int, TransportErrorKind kind, const std::string& detail) override;

 private:
  DeviceSlot& slot_;
};

struct DeviceSlot {
  DeviceSlot(SiteHost& h, DeviceConfig c, const std::string& line_name, int max_age)
      : host(h),
        cfg(std::move(c)),
        sink(*this),
        health(cfg.name, line_name, max_age),
        link(max_age) {}

  SiteHost& host;
  DeviceConfig cfg;
  std::size_t index = 0;  // the device's place in the site (and in the state)
  SlotSink sink;
  std::shared_ptr<SMDController> controller;
  site::DevicePtr dev;
  Line* line = nullptr;
  HealthTracker health;
  site::LinkTracker link;
  site::LinkStatus link_told;
  site::AlarmTracker alarms;
  site::RoundStatus status;
  long long rounds = 0;
  bool round_done = false;
  bool round_active = false;
  bool loading_cache = false;
  bool cache_failed = false;
  std::string cache_path;
  Mono::time_point last_progress{};
  // Something happened to the device since the host last looked at it.
  bool dirty = true;
  // What the outputs that leave the site are told: the active alarms with
  // the time each rose, the news since they last looked, the health state
  // they were last told of.
  std::vector<ActiveAlarm> active_alarms;
  std::vector<News> news;
  bool record_news = false;  // a record was published since the state was updated
  bool alarms_news = true;   // active_alarms changed since the state was updated
  HealthState told_state = HealthState::Starting;
  bool state_told = false;
  // The remote control this device is carrying out, if any.
  ControlDesk::JobPtr control;
  // Controls given on the command line that have not ended: the device
  // starts no round until they have.
  int cli_pending = 0;
  bool cli_queued = false;
};

struct LineSlot {
  LineConfig cfg;
  // The simulated units go after the line that talks to them.
  std::unique_ptr<norvsim::Service> sim;
  std::unique_ptr<Line> line;
  std::string port_text;  // the port opened: the simulated unit's pty for a single device
  std::string label;  // in messages: "line NAME", or "port PORT" for a single device
  std::string text;   // the port as a person reads it, with its speed
  bool lost_told = false;
  bool open_failed_told = false;
};

// One site as built from a site file. Destroyed devices first, then the
// lines (and their simulated units), then the plug-ins.
struct Site {
  SiteConfig cfg;
  std::map<std::string, std::unique_ptr<site::PluginLibrary>> plugins;
  std::vector<std::unique_ptr<LineSlot>> lines;
  std::vector<std::unique_ptr<DeviceSlot>> devices;
  ~Site() {
    devices.clear();
    lines.clear();
  }
};

class SiteHost {
 public:
  // single: a single-device run's one-device site, or null for --site.
  SiteHost(const site::HostOptions& o, HealthBoard* board, const SiteOutputs* outputs,
           const SingleRun* single)
      : opt_(o), single_(single), board_(board ? *board : own_board_), outputs_(outputs) {}
  ~SiteHost();
  int run();

  // --- sink side ---
  void published(DeviceSlot& s, int data_id, const unsigned char* data, unsigned int len);
  void save_history(DeviceSlot& s, const unsigned char* data, unsigned int len);
  void alarm(DeviceSlot& s, int level, const std::string& key, const std::string& signal_id,
             const std::string& value, const std::string& name, bool outcome,
             unsigned short number);
  void command(DeviceSlot& s, unsigned char cid1, unsigned char cid2, const unsigned char* data,
               std::size_t n);
  void answer(DeviceSlot& s, unsigned char cid1, unsigned char rtn, const unsigned char* info,
              std::size_t n);
  void transport_error(DeviceSlot& s, TransportErrorKind kind, const std::string& detail);
  void event(const DeviceSlot& s, const std::string& line);
  // Whether events are written: their lines are only made when they are,
  // in event_text (kept, like the line with the device in it, so a quiet
  // round's events cost no allocation once warm).
  bool events_on() const { return events_.is_open(); }
  std::string& event_text() { return event_text_; }

 private:
  bool redirect_stdout(std::string& err);
  bool open_outputs(const SiteConfig& cfg, std::string& err);
  // Builds every line and device of cfg, starting nothing on the lines yet.
  // On failure returns the exit status (1 or 2) with err.
  int build(const SiteConfig& cfg, std::unique_ptr<Site>& out, std::string& err);
  void start(Site& s);
  void stop_site();
  void load_cache(DeviceSlot& s);
  void reload();
  void after_turn();
  void finish_round(DeviceSlot& s);
  void update_link(DeviceSlot& s, Mono::time_point now);
  void history_news();
  void finish_history();
  void site_event(const std::string& line);
  // A message for the person at the host, of a device or (null) the site.
  void note(const DeviceSlot* s, const std::string& msg);
  // Wraps a line's port in the line trace of --trace.
  int trace_line(const std::vector<std::unique_ptr<DeviceSlot>>& devices, std::size_t first,
                 std::unique_ptr<Port>& port, std::string& err);
  void check_trace();
  void run_queries(DeviceSlot& s);
  // The controls of the command line, once the device's first round is in.
  void queue_cli_controls(DeviceSlot& s);
  ShownDevice shown(const DeviceSlot& s) const;
  std::vector<ShownDevice> shown_all() const;
  std::string gave_up_text(const DeviceSlot& s) const;
  bool all_done() const;
  // The state the outputs read, from every device looked at in this turn.
  void update_state(const std::vector<DeviceSlot*>& looked_at);
  // Starts the remote controls that may go now and ends those done.
  void run_controls();
  void end_control(DeviceSlot& s, bool stopped);
  bool start_outputs(const SiteConfig& cfg, std::string& err);
  void stop_outputs();
  // When --timeout runs out for the first device, if nothing comes first.
  Mono::time_point next_give_up() const;
  // Reads the site file, with the command line's settings over its own.
  bool load_site_config(SiteConfig& cfg, std::string& err) const;

  void log_follow() {
    std::string err;
    if (!log_.follow(err)) norv::say(err);
  }

  const site::HostOptions& opt_;
  const SingleRun* single_ = nullptr;
  EventLoop loop_;
  std::unique_ptr<Site> site_;
  Mono::time_point next_sweep_{};
  HealthBoard own_board_;
  HealthBoard& board_;
  std::vector<std::pair<std::size_t, const DeviceHealth*>> board_places_;
  site::EventLog events_;
  bool events_failed_ = false;
  std::unique_ptr<site::HistoryWriter> history_;
  std::shared_ptr<SimLogFile> sim_log_;
  std::map<long long, std::string> names_by_id_;  // for history news
  site::LogFile log_;
  int status_fd_ = -1;
  std::unique_ptr<HostView> view_;
  std::shared_ptr<trace::TraceRecorder> trace_;
  bool trace_failed_ = false;
  // Set when the site cannot start (a single device's port that can never
  // open): the reason and the exit status.
  std::string fatal_;
  int fatal_rc_ = 0;
  bool gave_up_ = false;
  std::string gave_up_why_;
  SiteState state_;
  ControlDesk desk_;
  const SiteOutputs* outputs_ = nullptr;
  bool outputs_running_ = false;
  std::vector<DeviceSlot*> looked_at_;
  std::string event_text_, device_line_;  // an event line, and with the device
};

// ---------------------------------------------------------------- sink

bool SlotSink::OnSendSP(unsigned int, int data_id, const unsigned char* data, unsigned int len,
                        bool) {
  slot_.host.published(slot_, data_id, data, len);
  return true;
}
bool SlotSink::OnSaveHistory(unsigned int, const unsigned char* data, unsigned int len) {
  slot_.host.save_history(slot_, data, len);
  return true;
}
bool SlotSink::OnCheckThresholdBool(unsigned int, int level, const std::string& key,
                                    const std::string& signal_id, const std::string& value,
                                    const std::string& name, bool outcome,
                                    unsigned short number) {
  slot_.host.alarm(slot_, level, key, signal_id, value, name, outcome, number);
  return true;
}
// As in a single-device run: the checks are logged and answered "nothing
// to report".
bool SlotSink::OnCheckAOReport(unsigned int, const std::string& name, float value) {
  if (slot_.host.events_on()) slot_.host.event(slot_, site::events::ao_report(name, value));
  return false;
}
bool SlotSink::OnCheckThreshold(unsigned int, const std::string& name, const std::string& text,
                                float value, int flag) {
  if (slot_.host.events_on())
    slot_.host.event(slot_, site::events::threshold(name, text, value, flag));
  return true;
}
bool SlotSink::OnBatchCheckThreshold(unsigned int, const std::vector<rule_value>& rules) {
  if (slot_.host.events_on()) {
    site::events::batch(slot_.host.event_text(), rules);
    slot_.host.event(slot_, slot_.host.event_text());
  }
  return false;
}
void SlotSink::OnReset(unsigned int) {
  if (slot_.host.events_on()) {
    site::events::reset(slot_.host.event_text());
    slot_.host.event(slot_, slot_.host.event_text());
  }
}
void SlotSink::OnCommand(unsigned int, unsigned char cid1, unsigned char cid2,
                         const unsigned char* data, std::size_t n) {
  slot_.host.command(slot_, cid1, cid2, data, n);
}
void SlotSink::OnAnswer(unsigned int, unsigned char cid1, unsigned char rtn,
                        const unsigned char* info, std::size_t n) {
  slot_.host.answer(slot_, cid1, rtn, info, n);
}
void SlotSink::OnTransportError(unsigned int, TransportErrorKind kind,
                                const std::string& detail) {
  slot_.host.transport_error(slot_, kind, detail);
}

// ---------------------------------------------------------------- host

SiteHost::~SiteHost() {
  desk_.close();
  stop_outputs();
  state_.close();
  stop_site();
  finish_history();
  events_.close();
  g_loop = nullptr;
}

void SiteHost::event(const DeviceSlot& s, const std::string& line) {
  // A single device's events are as a single-device run has always written them.
  if (single_) {
    site_event(line);
    return;
  }
  // Made in a buffer that keeps its storage: a quiet round costs no
  // allocation here.
  with_device(line, s.cfg.name, device_line_);
  site_event(device_line_);
}

void SiteHost::note(const DeviceSlot* s, const std::string& msg) {
  const std::string device = s && !single_ ? s->cfg.name : std::string();
  if (view_) view_->note(device, msg);
  else norv::say(device.empty() ? msg : device + ": " + msg);
}

void SiteHost::site_event(const std::string& line) {
  if (!events_.is_open()) return;
  const bool ok = events_.write(line);
  if (!ok && !events_failed_) note(nullptr, events_.error());
  else if (ok && events_failed_) note(nullptr, "events file " + events_.path() + " is written again");
  events_failed_ = !ok;
}

void SiteHost::published(DeviceSlot& s, int data_id, const unsigned char* data, unsigned int len) {
  s.dirty = true;
  if (events_on()) {
    site::events::publish(event_text_, data_id, data, len);
    event(s, event_text_);
  }
  if (!s.cache_path.empty() && !s.loading_cache) {
    std::string err;
    if (!site::save_cache(s.cache_path, data, len, s.cfg.data_id, s.dev->DeviceType(),
                            std::time(nullptr), err)) {
      if (!s.cache_failed) note(&s, err);
      s.cache_failed = true;
      event(s, site::events::error("cache", err));
    } else {
      s.cache_failed = false;
    }
  }
  s.status.record.assign(reinterpret_cast<const char*>(data), len);
  s.status.data_id = data_id;
  site::local_time_text(std::time(nullptr), s.status.time);
  s.status.from_cache = s.loading_cache;
  s.record_news = true;
  if (s.loading_cache) {
    s.link.cache_shown();
    return;
  }
  ++s.rounds;
  s.round_done = true;
  s.round_active = false;
  // The command line's controls go before the next round: the device takes
  // no turn from now until they have ended.
  if (s.rounds == 1 && single_ && !opt_.controls.empty())
    s.line->HoldDevice(s.dev.get(), Mono::now() + std::chrono::hours(24 * 365));
  const site::Moment now = site::Moment::now();
  s.link.round_completed(now);
  s.health.round_completed(now.mono, now.wall);
  s.last_progress = now.mono;
}

void SiteHost::save_history(DeviceSlot& s, const unsigned char* data, unsigned int len) {
  if (history_)
    history_->submit(std::time(nullptr), s.cfg.data_id, data, len);
  else if (events_on()) {
    site::events::history(event_text_, s.cfg.data_id, len, -1);
    event(s, event_text_);
  }
}

void SiteHost::alarm(DeviceSlot& s, int level, const std::string& key,
                     const std::string& signal_id, const std::string& value,
                     const std::string& name, bool outcome, unsigned short number) {
  s.dirty = true;
  if (events_on()) {
    site::events::alarm(event_text_, level, key, signal_id, value, name, outcome, number);
    event(s, event_text_);
  }
  const site::AlarmChange c = s.alarms.update(level, key, signal_id, value, name, outcome, number);
  if (c == site::AlarmChange::None) return;
  s.alarms_news = true;
  site::AlarmNews n;
  n.change = c;
  n.state = site::AlarmState{site::AlarmId{key, signal_id, number}, level, value, name, outcome};
  n.round = s.loading_cache ? 0 : s.rounds;
  const norv::WallClock::time_point now = norv::WallClock::now();
  n.clock = norv::clock_time_text(now);
  s.status.changes.push_back(n);
  // The outputs' list of active alarms, in (key, signal ID, number) order,
  // and the news of the change.
  const site::AlarmId id{key, signal_id, number};
  auto it = std::find_if(s.active_alarms.begin(), s.active_alarms.end(), [&](const ActiveAlarm& a) {
    return !(site::AlarmId{a.key, a.signal_id, a.number} < id);
  });
  const bool found = it != s.active_alarms.end() && it->key == key &&
                     it->signal_id == signal_id && it->number == number;
  News news;
  news.device = s.cfg.name;
  news.time = now;
  if (c == site::AlarmChange::Rose) {
    ActiveAlarm a;
    a.key = key;
    a.signal_id = signal_id;
    a.number = number;
    a.level = level;
    a.value = value;
    a.name = name;
    a.english = norv::english_alarm_name(name);
    a.since = now;
    if (found) *it = a;
    else s.active_alarms.insert(it, a);
    news.kind = NewsKind::AlarmRose;
    news.alarm = a;
  } else {
    news.kind = NewsKind::AlarmCleared;
    if (found) {
      news.alarm = *it;
      s.active_alarms.erase(it);
    } else {
      news.alarm.key = key;
      news.alarm.signal_id = signal_id;
      news.alarm.number = number;
      news.alarm.name = name;
      news.alarm.english = norv::english_alarm_name(name);
    }
    news.alarm.level = level;
    news.alarm.value = value;
  }
  s.news.push_back(std::move(news));
}

void SiteHost::command(DeviceSlot& s, unsigned char cid1, unsigned char cid2,
                       const unsigned char* data, std::size_t n) {
  s.dirty = true;
  if (events_on()) {
    site::events::command(event_text_, cid1, cid2, data, n);
    event(s, event_text_);
  }
  // The round's commands; a control's are not the round's.
  if (!s.control) ++s.status.commands;
  s.health.command();
  // A remote control's command is no round.
  if (!s.loading_cache && !s.control) s.round_active = true;
}

void SiteHost::answer(DeviceSlot& s, unsigned char cid1, unsigned char rtn,
                      const unsigned char* info, std::size_t n) {
  s.dirty = true;
  if (events_on()) {
    site::events::answer(event_text_, cid1, rtn, info, n);
    event(s, event_text_);
  }
  s.health.answer(rtn == 0);
}

void SiteHost::transport_error(DeviceSlot& s, TransportErrorKind kind, const std::string& detail) {
  s.dirty = true;
  event(s, site::events::error(kind, detail));
  s.health.transport_error(kind);
  const std::string text = transport_error_text(kind, detail);
  s.status.add_error(text);
  s.link.line_error(text);
}

bool SiteHost::redirect_stdout(std::string& err) {
  // The devices' own diagnostics: to the log, to standard error with
  // --verbose, or nowhere.
  if (!site::redirect_driver_output(opt_.log, opt_.verbose, log_, status_fd_, err)) return false;
  const site::StatusOut::Mode mode = site::status_mode(status_fd_, opt_.json, opt_.plain);
  if (single_) view_ = std::make_unique<SingleView>(status_fd_, mode);
  else view_ = std::make_unique<SiteView>(status_fd_, mode);
  return true;
}

bool SiteHost::open_outputs(const SiteConfig& cfg, std::string& err) {
  if (!opt_.sim_log.empty()) {
    sim_log_ = std::make_shared<SimLogFile>();
    if (!sim_log_->open(opt_.sim_log, err)) return false;
  }
  const std::string events = !opt_.events.empty() ? opt_.events : cfg.events;
  if (!events.empty() && !events_.open(events, err)) return false;
  events_.set_limit(opt_.events_max_bytes);
  const std::string history = !opt_.history.empty() ? opt_.history : cfg.history;
  if (!history.empty()) {
    auto db = std::make_unique<site::HistoryDb>();
    if (!db->open_for_writing(history, err)) return false;
    site::HistoryWriter::Settings hs;
    hs.keep_days = cfg.history_keep_days;
    history_ = std::make_unique<site::HistoryWriter>(std::move(db), hs);
  }
  return true;
}

int SiteHost::build(const SiteConfig& cfg, std::unique_ptr<Site>& out, std::string& err) {
  auto s = std::make_unique<Site>();
  s->cfg = cfg;
  // A single device's messages are as they have always been: they name no device
  // or line, which the command line gave.
  const auto dev_err = [this](const DeviceConfig& d, const std::string& what) {
    return single_ ? what : "device " + d.name + ": " + what;
  };
  const auto line_err = [this](const LineConfig& l, const std::string& what) {
    return single_ ? what : "line " + l.name + ": " + what;
  };
  for (const LineConfig& lc : cfg.lines) {
    auto ls = std::make_unique<LineSlot>();
    ls->cfg = lc;
    // The devices first: a line trace records the unit's address.
    const std::size_t first = s->devices.size();
    for (const DeviceConfig& d : lc.devices) {
      const std::string plugin = d.plugin.empty() ? site::default_plugin_path() : d.plugin;
      auto& lib = s->plugins[plugin];
      if (!lib) {
        lib = std::make_unique<site::PluginLibrary>();
        if (!lib->open(plugin, err)) {
          err = dev_err(d, err);
          return 1;
        }
      }
      auto slot = std::make_unique<DeviceSlot>(*this, d, lc.name, cfg.max_age);
      slot->index = s->devices.size();
      slot->dev = lib->create(d.type, err);
      if (!slot->dev) {
        err = dev_err(d, err);
        return single_ ? 1 : 2;
      }
      slot->controller = std::make_shared<SMDController>(&slot->sink);
      // The speed before the port opens; the transport also reads it for
      // every command's answer time-out.
      slot->dev->baud_rate = lc.baud;
      bool ok = false;
      try {
        ok = slot->dev->Init(slot->controller, d.data_id,
                             single_ ? single_->settings : device_settings(d));
      } catch (const std::exception& e) {
        err = dev_err(d, std::string("the device failed on its configuration: ") + e.what());
        return 2;
      }
      // The driver reports success whatever its transport says of its own
      // settings; a refused address or time-out must not go unnoticed.
      std::string transport_error;
      if (const auto* t = dynamic_cast<const PMBusProtocol*>(slot->dev.get()))
        transport_error = t->SettingsError();
      if (!ok || !transport_error.empty()) {
        err = dev_err(d, "the device refused its configuration" +
                             (d.config_file.empty() ? std::string() : " in " + d.config_file) +
                             (transport_error.empty() ? std::string() : ": " + transport_error));
        return 2;
      }
      if (single_ && !opt_.cache.empty()) slot->cache_path = opt_.cache;
      else if (!cfg.cache_dir.empty()) slot->cache_path = cfg.cache_dir + "/" + d.name + ".cache";
      if (!slot->cache_path.empty() &&
          !site::check_cache_path(slot->cache_path, kNorvRecordSize, err)) {
        err = dev_err(d, err);
        return 1;
      }
      s->devices.push_back(std::move(slot));
    }
    std::unique_ptr<Port> port;
    std::string sim_text;
    std::string port_text = lc.port;
    if (lc.kind == LineKind::Sim && single_) {
      // A single-device run's simulated unit: on a pseudo-terminal, so the real
      // serial code carries the line, answering at its scenario's address
      // whatever the device's (a device at another address hears nothing).
      const std::string& scenario = lc.devices.front().scenario;
      ls->sim = norvsim::Service::start_pty(scenario, err);
      if (!ls->sim) {
        err = "cannot start the simulated unit: " + err;
        return 1;
      }
      port_text = ls->sim->endpoint();
      port = make_port(port_text, err);
      if (!port) {
        err = "bad port " + port_text + ": " + err;
        return 1;
      }
      sim_text = " (built-in simulated unit, scenario " +
                 (scenario.empty() ? std::string("default") : scenario) + ")";
    } else if (lc.kind == LineKind::Sim) {
      // Simulated units in this process, one per device at its address, on
      // an in-memory line that keeps to the line's speed.
      std::vector<norvsim::UnitSpec> units;
      for (const DeviceConfig& d : lc.devices) {
        norvsim::UnitSpec u;
        if (!norvsim::load_scenario(d.scenario, u.scenario, err)) {
          err = single_ ? "cannot start the simulated unit: " + err
                        : "line " + lc.name + ", device " + d.name + ": " + err;
          return 2;
        }
        u.address = d.address;
        u.source = d.scenario.empty() ? "default" : d.scenario;
        units.push_back(std::move(u));
      }
      norvsim::ServiceOptions so;
      so.baud = lc.baud;
      if (sim_log_) {
        std::shared_ptr<SimLogFile> log = sim_log_;
        const std::string name = lc.name;
        so.log = [log, name](const norvsim::LogEntry& e) { log->write(name, e); };
      }
      ls->sim = norvsim::Service::start_memory(units, so, port, err);
      if (!ls->sim) {
        err = single_ ? "cannot start the simulated unit: " + err
                      : "line " + lc.name + ": cannot start the simulated units: " + err;
        return 1;
      }
      if (lc.devices.size() == 1)
        sim_text = " (built-in simulated unit, scenario " +
                   (lc.devices[0].scenario.empty() ? std::string("default") : lc.devices[0].scenario) +
                   ")";
    } else {
      port = make_port(lc.port, err);
      if (!port) {
        err = single_ ? "bad port " + lc.port + ": " + err : line_err(lc, err);
        return 2;
      }
    }
    if (!opt_.trace.empty()) {
      const int rc = trace_line(s->devices, first, port, err);
      if (rc != 0) return rc;
    }
    ls->port_text = port_text;
    ls->label = single_ ? "port " + port_text : "line " + lc.name;
    // The line and its speed; a TCP line's speed is set at the device server.
    ls->text = port_text + (lc.kind == LineKind::Tcp ? std::string()
                                                     : " at " + std::to_string(lc.baud) + " baud") +
               sim_text;
    ls->line = std::make_unique<Line>(lc.name, std::move(port), lc.baud);
    ls->line->SetParity(lc.parity == Parity::Even  ? PARITY_EVEN
                        : lc.parity == Parity::Odd ? PARITY_ODD
                                                   : PARITY_NONE);
    ls->line->SetReopenInterval(std::chrono::seconds(lc.reopen_interval));
    for (std::size_t i = first; i < s->devices.size(); ++i) s->devices[i]->line = ls->line.get();
    s->lines.push_back(std::move(ls));
  }
  out = std::move(s);
  return 0;
}

int SiteHost::trace_line(const std::vector<std::unique_ptr<DeviceSlot>>& devices,
                         std::size_t first, std::unique_ptr<Port>& port, std::string& err) {
  // The line is recorded where the devices' bytes cross it: the port the
  // line is given records into the trace. One trace holds one line, and is
  // opened once (a site file read again keeps recording into it).
  if (!trace_) {
    trace_ = trace::TraceRecorder::open(opt_.trace, static_cast<uint64_t>(opt_.trace_max_bytes), err);
    if (!trace_) return 1;
  }
  trace::LineSettings line;
  if (first < devices.size())
    if (const auto* t = dynamic_cast<const PMBusProtocol*>(devices[first]->dev.get())) {
      line.address = t->address;
      line.protocol_ver = t->protocol_ver;
    }
  port = std::make_unique<trace::TracePort>(std::move(port), trace_, line);
  return 0;
}

void SiteHost::check_trace() {
  if (!trace_ || trace_failed_) return;
  const std::string err = trace_->error();
  if (err.empty()) return;
  trace_failed_ = true;
  note(nullptr, err + " (the line is no longer recorded)");
  site_event(site::events::error("trace", err));
}

void SiteHost::load_cache(DeviceSlot& s) {
  if (s.cache_path.empty()) return;
  site::CacheExpect expect;
  expect.data_id = s.cfg.data_id;
  expect.device_type = s.dev->DeviceType();
  expect.now = std::time(nullptr);
  expect.max_age = site_->cfg.cache_max_age;
  site::CacheContents c;
  long long size = 0;
  std::string why;
  const site::CacheLoad r =
      site::open_cache(s.cache_path, kNorvRecordSize, expect, c, size, why);
  if (r == site::CacheLoad::Missing) return;
  if (r == site::CacheLoad::Refused) {
    note(&s, why + "; starting without it");
    event(s, site::events::cache(s.cache_path, size, false, why));
    return;
  }
  s.loading_cache = true;
  bool loaded = false;
  try {
    loaded = s.dev->LoadFromCache(c.image);
  } catch (const std::exception& e) {
    note(&s, std::string("the device failed on the cached record: ") + e.what());
  }
  s.loading_cache = false;
  event(s, site::events::cache(s.cache_path, size, loaded, loaded ? "" : "refused by the device"));
  if (!loaded) {
    note(&s, "cache " + s.cache_path + " (" + std::to_string(size) +
                 " bytes) was refused by the device; starting without it");
    return;
  }
  // The cached record is shown until the first round replaces it.
  s.status.round = 0;
  s.status.link = s.link.status(site::Moment::now());
  s.status.active = s.alarms.active();
  if (view_) view_->round(s.index, s.cfg.name, s.status, s.health.health());
  site::RoundStatus next;
  next.record = s.status.record;
  next.data_id = s.status.data_id;
  s.status = next;
}

void SiteHost::start(Site& s) {
  const auto now = Mono::now();
  std::vector<DeviceHealth> all;
  for (auto& d : s.devices) {
    d->last_progress = now;
    names_by_id_[d->cfg.data_id] = d->cfg.name;
    all.push_back(d->health.health());
  }
  board_.reset(all);
  std::vector<DeviceView> views;
  for (auto& d : s.devices) {
    DeviceView v;
    v.name = d->cfg.name;
    v.line = d->health.health().line;
    v.address = d->cfg.address;
    v.data_id = d->cfg.data_id;
    v.device_type = d->dev->DeviceType();
    v.health = d->health.health();
    views.push_back(std::move(v));
  }
  state_.reset(s.cfg.name, s.cfg.max_age, std::move(views));
  for (auto& ls : s.lines) {
    LineSlot* l = ls.get();
    std::vector<DeviceSlot*> on_line;
    for (auto& d : s.devices)
      if (d->line == l->line.get()) on_line.push_back(d.get());
    const std::string reopen = std::to_string(l->cfg.reopen_interval);
    if (single_ && !l->line->Open()) {
      // A single device's port that is down (nothing listening yet, an
      // adapter not plugged in) may come up: it is waited for as for a port
      // lost later. A path that can never be a line, or one another program
      // holds, is refused.
      if (!port_may_come_back(l->port_text, l->line->Error())) {
        fatal_ = "cannot open " + l->label + ": " + l->line->Error();
        fatal_rc_ = 1;
      } else {
        note(nullptr, "cannot open " + l->label + " (" + l->line->Error() + "); retrying every " +
                          reopen + " s");
        l->open_failed_told = true;
      }
    }
    l->line->SetHooks(
        {[this, l, on_line] {
           if (l->lost_told || l->open_failed_told) note(nullptr, l->label + " open");
           l->lost_told = l->open_failed_told = false;
           for (DeviceSlot* d : on_line) d->dirty = true;
         },
         [this, l, on_line, reopen](const std::string& what) {
           if (!l->lost_told)
             note(nullptr, l->label + " lost (" + what + "); reopening every " + reopen + " s");
           l->lost_told = true;
           for (DeviceSlot* d : on_line) {
             d->dirty = true;
             d->health.line_lost();
             d->link.line_error(transport_error_text(TransportErrorKind::Port, what));
           }
         },
         [this, l, reopen](const std::string& what) {
           if (!l->open_failed_told && !l->lost_told)
             note(nullptr, "cannot open " + l->label + " (" + what + "); retrying every " + reopen +
                               " s");
           l->open_failed_told = true;
         }});
    for (DeviceSlot* d : on_line) l->line->AddDevice(d->dev.get());
    loop_.AddLine(l->line.get());
  }
  if (!fatal_.empty()) return;
  if (view_) view_->started(s.cfg.name, s.lines.size(), shown_all());
  for (auto& d : s.devices) load_cache(*d);
}

ShownDevice SiteHost::shown(const DeviceSlot& s) const {
  ShownDevice v;
  v.name = s.cfg.name;
  v.line = s.line->name();
  for (const auto& l : site_->lines)
    if (l->line.get() == s.line) v.line_text = l->text;
  v.device_type = s.dev->DeviceType();
  v.address = s.cfg.address;
  v.data_id = s.cfg.data_id;
  v.line_open = s.line->IsOpen();
  v.health = s.health.health();
  v.link = s.link.status(site::Moment::now());
  return v;
}

std::vector<ShownDevice> SiteHost::shown_all() const {
  std::vector<ShownDevice> all;
  if (!site_) return all;
  for (const auto& d : site_->devices) all.push_back(shown(*d));
  return all;
}

void SiteHost::stop_site() {
  if (!site_) return;
  for (auto& d : site_->devices)
    if (d->control) end_control(*d, true);
  for (auto& ls : site_->lines) loop_.RemoveLine(ls->line.get());
  history_news();
  site_.reset();
}

void SiteHost::reload() {
  g_reload = 0;
  // The events file and the log are opened afresh too (after rotation).
  if (events_.is_open() && !events_.reopen()) note(nullptr, events_.error());
  std::string err;
  if (!log_.reopen(err)) note(nullptr, err);
  // A single device has no site file to read again.
  if (single_) return;
  SiteConfig cfg;
  if (!load_site_config(cfg, err)) {
    norv::say("SIGHUP: " + err + "; the running site goes on");
    site_event(site_refused_event(opt_.site, err));
    return;
  }
  // The new site is built whole before the running one is given up, so a
  // site that cannot be built leaves the running one alone. Building opens
  // no line: the new lines open once the old ones are closed.
  std::unique_ptr<Site> next;
  if (build(cfg, next, err) != 0) {
    norv::say("SIGHUP: " + err + "; the running site goes on");
    site_event(site_refused_event(opt_.site, err));
    return;
  }
  const bool outputs_change =
      outputs_ && outputs_->changed && outputs_->changed(site_->cfg, next->cfg);
  if (outputs_change) stop_outputs();
  stop_site();
  site_ = std::move(next);
  norv::say("SIGHUP: site file " + opt_.site + " read again");
  site::notify_status("site " + site_->cfg.name + ": " + std::to_string(site_->devices.size()) +
                        " device(s) on " + std::to_string(site_->lines.size()) + " line(s)");
  site_event(site_loaded_event(opt_.site, site_->devices.size()));
  start(*site_);
  News n;
  n.kind = NewsKind::Site;
  n.time = norv::WallClock::now();
  n.text = "reloaded";
  state_.add_news(n);
  if (outputs_change && !start_outputs(site_->cfg, err))
    norv::say("SIGHUP: " + err + "; the site goes on without its outputs");
}

bool SiteHost::load_site_config(SiteConfig& cfg, std::string& err) const {
  if (!load_site_file(opt_.site, cfg, err)) return false;
  apply_option_overrides(opt_, cfg);
  if (!opt_.trace.empty() && cfg.lines.size() != 1) {
    err = "--trace records one line, and site " + cfg.name + " has " +
          std::to_string(cfg.lines.size()) + " lines";
    return false;
  }
  return true;
}

Mono::time_point SiteHost::next_give_up() const {
  Mono::time_point at = Mono::time_point::max();
  if (opt_.timeout <= 0 || !site_) return at;
  for (const auto& d : site_->devices)
    if (!(opt_.rounds > 0 && d->rounds >= opt_.rounds))
      at = std::min(at, d->last_progress + std::chrono::seconds(opt_.timeout));
  return at;
}

bool SiteHost::all_done() const {
  if (opt_.rounds <= 0 || !site_) return false;
  // The command line's controls end before the host does.
  for (const auto& d : site_->devices)
    if (d->rounds < opt_.rounds || d->cli_pending > 0) return false;
  return true;
}

void SiteHost::update_link(DeviceSlot& s, Mono::time_point) {
  const site::Moment now = site::Moment::now();
  s.link.timeouts(now, s.dev->ConsecutiveTimeouts(), s.dev->IsStalled());
  const site::LinkStatus st = s.link.status(now);
  if (st.state == s.link_told.state && st.stale == s.link_told.stale) return;
  const std::string msg =
      site::link_change_message(s.link_told, st, static_cast<int>(site_->cfg.retry_interval));
  const site::LinkStatus before = s.link_told;
  s.link_told = st;
  const std::string line = site::events::link(site::link_json(st));
  event(s, line);
  if (view_) view_->link_changed(s.index, s.cfg.name, before, st, msg, line);
}

void SiteHost::run_queries(DeviceSlot& s) {
  for (const std::string& key : opt_.queries) {
    site::QueryResult q;
    q.key = key;
    try {
      q.value = s.dev->Get_Value(0, key);
      q.ok = true;
      event(s, site::events::query_value(key, q.value));
    } catch (const std::exception& e) {
      q.error = e.what();
      event(s, site::events::query_error(key, q.error));
    }
    s.status.queries.push_back(q);
  }
}

void SiteHost::finish_round(DeviceSlot& s) {
  s.round_done = false;
  check_trace();
  run_queries(s);
  s.status.round = s.rounds;
  s.status.link = s.link.status(site::Moment::now());
  s.status.active = s.alarms.active();
  if (view_) view_->round(s.index, s.cfg.name, s.status, s.health.health());
  // The next round starts from a clean slate (cleared in place, so its
  // storage is kept); the record stays.
  s.status.clear_round();
  if (!s.cli_queued) queue_cli_controls(s);
}

void SiteHost::queue_cli_controls(DeviceSlot& s) {
  s.cli_queued = true;
  if (!single_ || opt_.controls.empty()) return;
  std::deque<ControlDesk::JobPtr> jobs;
  for (const site::ControlRequest& c : opt_.controls) {
    auto job = std::make_shared<ControlDesk::Job>();
    job->ask.device = s.cfg.name;
    job->ask.code = c.code;
    job->ask.input = c.input;
    job->ask.origin = kCommandLine;
    jobs.push_back(std::move(job));
  }
  s.cli_pending = static_cast<int>(jobs.size());
  // In their order, ahead of any other: they were asked for first.
  desk_.put_back(std::move(jobs));
}

void SiteHost::after_turn() {
  const auto now = Mono::now();
  // A device is looked at when something happened to it; every device once
  // a second (ages and staleness move with time alone) and when --timeout
  // may have run out. A wake-up for bytes on one line costs the others
  // nothing.
  bool full = now >= next_sweep_;
  if (full) next_sweep_ = now + std::chrono::seconds(1);
  if (opt_.timeout > 0 && now >= next_give_up()) full = true;
  bool any = false;
  looked_at_.clear();
  for (auto& dp : site_->devices) {
    DeviceSlot& s = *dp;
    if (!s.dirty && !full) continue;
    s.dirty = false;
    any = true;
    looked_at_.push_back(&s);
    const bool idle = !s.dev->IsProcessing();
    if (s.control && idle) end_control(s, false);
    if (s.round_active && idle) {
      // The device's round ended without its record: the next one waits
      // for the retry interval, while the others on the line go on.
      s.round_active = false;
      const std::string why = s.status.errors.empty() ? std::string() : s.status.errors.back();
      s.link.round_failed(site::Moment::now(), why);
      s.line->HoldDevice(s.dev.get(), now + std::chrono::seconds(site_->cfg.retry_interval));
    }
    update_link(s, now);
    s.health.update(now, s.line->IsOpen(), s.dev->IsStalled());
    if (s.round_done) {
      News n;
      n.kind = NewsKind::Round;
      n.device = s.cfg.name;
      n.time = norv::WallClock::now();
      n.round = s.rounds;
      s.news.push_back(std::move(n));
      finish_round(s);
    }
    if (opt_.timeout > 0 && now - s.last_progress >= std::chrono::seconds(opt_.timeout) &&
        !(opt_.rounds > 0 && s.rounds >= opt_.rounds)) {
      gave_up_ = true;
      gave_up_why_ = gave_up_text(s);
    }
  }
  if (full && view_ && view_->wants_ticks()) view_->tick(shown_all());
  // The health of every device looked at in this turn, in one go (the
  // others have not changed).
  if (any) {
    board_places_.clear();
    for (DeviceSlot* s : looked_at_) board_places_.emplace_back(s->index, &s->health.health());
    board_.put_places(board_places_);
    update_state(looked_at_);
  }
  if (desk_.has_waiting()) run_controls();
  history_news();
}

std::string SiteHost::gave_up_text(const DeviceSlot& s) const {
  const site::LinkStatus st = s.link.status(site::Moment::now());
  if (single_) {
    const std::string done =
        std::to_string(s.rounds) +
        (opt_.rounds > 0 ? " of " + std::to_string(opt_.rounds) : std::string()) + " round(s)";
    std::string state = std::string("unit ") + site::link_state_name(st.state);
    if (st.state == site::LinkState::Stalled)
      state += ", " + std::to_string(st.timeouts_in_row) + " time-outs in a row";
    if (st.state == site::LinkState::Failing)
      state += ", " + std::to_string(st.failed_rounds_in_row) + " rounds failed in a row";
    if (!st.last_error.empty()) state += "; last: " + st.last_error;
    if (!s.line->IsOpen()) state = "port " + site_->lines.front()->port_text + " not open: " + s.line->Error();
    return "no round completed within " + std::to_string(opt_.timeout) + " s (" + done + "; " +
           state + ")";
  }
  std::string why = "device " + s.cfg.name + " completed no round within " +
                    std::to_string(opt_.timeout) + " s (" + std::to_string(s.rounds) +
                    " round(s); unit " + site::link_state_name(st.state);
  if (!st.last_error.empty()) why += "; last: " + st.last_error;
  if (!s.line->IsOpen()) why += "; line " + s.line->name() + " not open: " + s.line->Error();
  return why + ")";
}

void SiteHost::update_state(const std::vector<DeviceSlot*>& looked_at) {
  bool told = false;
  {
    auto lock = state_.lock();
    for (DeviceSlot* s : looked_at) {
      DeviceView& v = state_.view_locked(s->index);
      v.health = s->health.health();
      if (s->record_news && s->status.record.size() == v.record.size()) {
        // One block copy (a copy from char to unsigned char element by
        // element was most of a turn's work).
        std::memcpy(v.record.data(), s->status.record.data(), v.record.size());
        v.has_record = true;
        v.from_cache = s->rounds == 0;
        v.record_time = norv::WallClock::now();
        v.round = s->rounds;
      }
      s->record_news = false;
      if (s->alarms_news) v.alarms = s->active_alarms;
      s->alarms_news = false;
      ++v.version;
      if (!s->state_told || s->told_state != v.health.state) {
        News n;
        n.kind = NewsKind::Health;
        n.device = s->cfg.name;
        n.time = norv::WallClock::now();
        n.state = v.health.state;
        s->news.push_back(std::move(n));
        s->told_state = v.health.state;
        s->state_told = true;
      }
      for (const News& n : s->news) state_.add_news_locked(n);
      told = told || !s->news.empty();
      s->news.clear();
    }
  }
  if (told) state_.notify();
}

void SiteHost::end_control(DeviceSlot& s, bool stopped) {
  ControlDesk::JobPtr job = std::move(s.control);
  s.control.reset();
  ControlOutcome& o = job->outcome;
  if (stopped) {
    o.status = ControlStatus::Stopped;
    o.error = "the site was stopped before the unit answered";
  } else {
    // The unit's acknowledgement as the device recorded it.
    unsigned char out[4] = {0, 0, 0, 0};
    int len = 0;
    try {
      s.dev->DeviceIoControl(0, nullptr, 0, out, sizeof out, len);
    } catch (const std::exception&) {
      len = 0;
    }
    const std::int32_t ack = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(out[0]) | (static_cast<std::uint32_t>(out[1]) << 8) |
        (static_cast<std::uint32_t>(out[2]) << 16) | (static_cast<std::uint32_t>(out[3]) << 24));
    o.acknowledged = len == 4 && ack == 1;
  }
  const std::string plain = site::events::control(job->ask.code, job->ask.input, o.result,
                                                    o.has_output ? 4 : 0, o.output);
  std::string line = plain;
  if (!line.empty() && line.back() == '}')
    line = line.substr(0, line.size() - 1) + ",\"origin\":" + norv::json_string(job->ask.origin) +
           ",\"acknowledged\":" + (o.acknowledged ? "true" : "false") + "}";
  const bool cli = job->ask.origin == kCommandLine;
  // A single device's controls are its command line's, written as the
  // single-device run always wrote them.
  event(s, single_ && cli ? plain : line);
  if (cli) {
    const std::string text =
        "control " + std::to_string(job->ask.code) + " input " +
        (job->ask.input.empty()
             ? std::string("(none)")
             : norv::hex_string(reinterpret_cast<const unsigned char*>(job->ask.input.data()),
                                  job->ask.input.size())) +
        ": result " + std::to_string(o.result) + ", output " +
        (o.has_output ? std::to_string(o.output) : std::string("none"));
    if (view_) view_->control(s.index, s.cfg.name, text, plain);
    if (s.cli_pending > 0 && --s.cli_pending == 0) s.line->HoldDevice(s.dev.get(), Mono::now());
  } else {
    note(&s, "control " + std::to_string(job->ask.code) + " from " + job->ask.origin + ": " +
                 (stopped ? std::string("stopped")
                          : "result " + std::to_string(o.result) +
                                (o.acknowledged ? ", acknowledged by the unit" : ", not acknowledged")));
  }
  desk_.finish(job);
}

void SiteHost::run_controls() {
  std::deque<ControlDesk::JobPtr> jobs = desk_.take_waiting();
  std::deque<ControlDesk::JobPtr> later;
  std::vector<const Line*> busy;
  for (auto& d : site_->devices)
    if (d->control) busy.push_back(d->line);
  for (ControlDesk::JobPtr& job : jobs) {
    DeviceSlot* s = nullptr;
    for (auto& d : site_->devices)
      if (d->cfg.name == job->ask.device) s = d.get();
    if (!s) {
      job->outcome.status = ControlStatus::UnknownDevice;
      job->outcome.error = "no device " + job->ask.device + " in site " + site_->cfg.name;
      desk_.finish(job);
      continue;
    }
    // One control at a time per line, between rounds, with nothing in
    // flight on the line.
    const bool line_busy = std::find(busy.begin(), busy.end(), s->line) != busy.end();
    if (line_busy || s->round_active || s->dev->IsProcessing() || s->line->InFlight() ||
        !s->line->IsOpen()) {
      // The line is left free at the end of the turn under way.
      s->line->PauseNextTurn();
      later.push_back(job);
      continue;
    }
    if (!desk_.begin(job)) continue;  // withdrawn by its asker
    busy.push_back(s->line);
    s->control = job;
    s->dirty = true;
    unsigned char out[4] = {0, 0, 0, 0};
    int out_len = 0;
    ControlOutcome& o = job->outcome;
    o.status = ControlStatus::Done;
    try {
      o.result = s->dev->DeviceIoControl(job->ask.code, job->ask.input.data(),
                                         static_cast<int>(job->ask.input.size()), out, sizeof out,
                                         out_len);
    } catch (const std::exception& e) {
      o.result = -1;
      o.error = std::string("the device failed on the control: ") + e.what();
    }
    o.has_output = out_len == 4;
    o.output = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(out[0]) | (static_cast<std::uint32_t>(out[1]) << 8) |
        (static_cast<std::uint32_t>(out[2]) << 16) | (static_cast<std::uint32_t>(out[3]) << 24));
    if (!s->dev->IsProcessing()) {
      // Nothing went out: the line is free for the next control at once
      // (nothing else would wake the loop for it).
      end_control(*s, false);
      busy.pop_back();
    }
  }
  if (!later.empty()) desk_.put_back(std::move(later));
}

bool SiteHost::start_outputs(const SiteConfig& cfg, std::string& err) {
  if (!outputs_ || !outputs_->start) return true;
  desk_.reopen();
  // The outputs read the history the host writes, --history included.
  SiteConfig out_cfg = cfg;
  if (!opt_.history.empty()) out_cfg.history = opt_.history;
  const SiteOutputs::Note tell = [this](const std::string& msg) { note(nullptr, msg); };
  if (!outputs_->start(out_cfg, state_, desk_, tell, err)) return false;
  outputs_running_ = true;
  return true;
}

void SiteHost::stop_outputs() {
  if (!outputs_running_) return;
  outputs_running_ = false;
  if (outputs_->stop) outputs_->stop();
}

void SiteHost::history_news() {
  if (!history_) return;
  site::HistoryWriter::News news = history_->take_news();
  for (const auto& o : news.outcomes) {
    std::string line =
        site::events::history(static_cast<unsigned int>(o.data_id), o.size, o.row, o.dropped);
    // The row's device by its data id (also once the site is stopped or
    // replaced: rows are committed after their device may be gone).
    const auto it = names_by_id_.find(o.data_id);
    if (it != names_by_id_.end() && !single_) line = with_device(line, it->second);
    site_event(line);
  }
  for (const auto& text : news.notes) {
    note(nullptr, text);
    site_event(site::events::error("history", text));
  }
}

void SiteHost::finish_history() {
  if (!history_) return;
  history_->stop();
  history_news();
  const site::HistoryWriter::Counts c = history_->counts();
  if (c.dropped > 0 || c.failed_writes > 0)
    note(nullptr, "history: " + std::to_string(c.saved) + " rows saved, " +
                      std::to_string(c.dropped) + " dropped, " + std::to_string(c.failed_writes) +
                      " failed writes retried");
  history_.reset();
}

int SiteHost::run() {
  if (!loop_.ok()) {
    norv::say("cannot set up the event loop: " + loop_.error());
    return 1;
  }
  g_loop = &loop_;
  install_signals();
  std::string err;
  SiteConfig cfg;
  if (single_) {
    cfg = single_->cfg;
  } else if (!load_site_config(cfg, err)) {
    norv::say(err);
    return 2;
  }
  if (!redirect_stdout(err) || !open_outputs(cfg, err)) {
    norv::say(err);
    return 1;
  }
  std::unique_ptr<Site> s;
  const int rc = build(cfg, s, err);
  if (rc != 0) {
    norv::say(err);
    return rc;
  }
  site_ = std::move(s);
  if (!single_) site_event(site_loaded_event(opt_.site, site_->devices.size()));
  start(*site_);
  if (!fatal_.empty()) {
    norv::say(fatal_);
    return fatal_rc_;
  }
  desk_.set_waker([this] { loop_.Wake(); });
  if (!start_outputs(site_->cfg, err)) {
    norv::say(err);
    return 1;
  }
  {
    News n;
    n.kind = NewsKind::Site;
    n.time = norv::WallClock::now();
    n.text = "loaded";
    state_.add_news(n);
  }
  site::notify_status(single_ && !site_->devices.empty()
                            ? device_header(shown(*site_->devices.front()))
                            : "site " + site_->cfg.name + ": " +
                                  std::to_string(site_->devices.size()) + " device(s) on " +
                                  std::to_string(site_->lines.size()) + " line(s)");
  site::notify_ready();
  try {
    while (!g_stop && !view_->broken()) {
      if (g_reload) reload();
      if (!site_) break;
      // The wait is bounded by the lines' own moments and the first moment
      // --timeout can run out. The history writer's news are taken after
      // every wait; a site wakes at least at each second its devices' gates
      // move, so they are not held long. A screen is redrawn every second.
      Mono::time_point until = next_give_up();
      if (watchdog_half().count() > 0) until = std::min(until, Mono::now() + watchdog_half());
      if (view_->wants_ticks()) until = std::min(until, next_sweep_);
      loop_.RunOnce(until);
      site::notify_watchdog();
      after_turn();
      if (gave_up_ || all_done()) break;
      log_follow();
    }
  } catch (const std::exception& e) {
    site::notify_stopping();
    norv::say((single_ ? "the device failed: " : "a device failed: ") + std::string(e.what()));
    stop_site();
    finish_history();
    return 1;
  }
  site::notify_stopping();
  desk_.close();
  stop_outputs();
  state_.close();
  long long least = -1;
  if (site_)
    for (const auto& d : site_->devices) least = least < 0 ? d->rounds : std::min(least, d->rounds);
  stop_site();
  finish_history();
  view_->end();
  const std::string of = opt_.rounds > 0 ? " of " + std::to_string(opt_.rounds) : std::string();
  const std::string done =
      single_ ? std::to_string(std::max(least, 0LL)) + of + " round(s)"
              : "every device " + std::to_string(std::max(least, 0LL)) + of + " round(s) or more";
  if (gave_up_) {
    norv::say("gave up: " + gave_up_why_);
    return 3;
  }
  if (g_stop) {
    norv::say(single_ ? "stopped after " + done : "stopped; " + done);
    if (opt_.rounds > 0 && least < opt_.rounds) return 4;
  }
  return 0;
}

}  // namespace

int run_site(const site::HostOptions& opt, HealthBoard* board, const SiteOutputs* outputs) {
  g_stop = 0;
  g_reload = 0;
  if (!opt.site.empty()) {
    SiteHost h(opt, board, outputs, nullptr);
    return h.run();
  }
  // The options of a single-device run make a site of one device.
  SingleRun single;
  std::string err;
  const int rc = single_run_from_options(opt, single, err);
  if (rc != 0) {
    norv::say(err);
    return rc;
  }
  SiteHost h(opt, board, outputs, &single);
  return h.run();
}

}  // namespace site
