/*
 * Runs all devices of one site file in a single process around one event loop. build() turns the
 * configuration into lines, plug-in libraries and device slots, start() hands them to the loop,
 * and each pass of run() waits for activity and then calls after_turn(). Device reports arrive
 * through a per-device sink, which marks the slot dirty and stores the result in it; after_turn()
 * later turns those marks into status output, link and health changes, news and remote controls.
 * SIGHUP builds a new site beside the old one and swaps them. Site must be set before start(), and
 * lines leave the loop before their devices are destroyed.
 */
#include "tools/site/site_host.h"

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
#include "sim/sim_service.h"
#include "sim/unit_spec.h"
#include "tools/runner/alarm_names.h"
#include "tools/runner/alarm_tracker.h"
#include "tools/runner/cache_file.h"
#include "tools/runner/event_log.h"
#include "tools/runner/history_db.h"
#include "tools/runner/history_writer.h"
#include "tools/runner/json_out.h"
#include "tools/runner/link_state.h"
#include "tools/runner/log_file.h"
#include "tools/runner/log_text.h"
#include "tools/runner/service_notify.h"
#include "tools/runner/output_file.h"
#include "tools/runner/plugin_loader.h"
#include "tools/runner/record_fields.h"
#include "tools/runner/status_view.h"
#include "tools/site/device_health.h"
#include "tools/site/site_file.h"

namespace site {

// Splices the device name into a finished JSON line as text, without parsing it. With the name A,
// {"event":"reset","n":1} becomes {"event":"reset","device":"A","n":1}. An object that does not
// begin with an event member gets the device as its first member, and a line that is no object
// comes back unchanged.
std::string with_device(const std::string& line, const std::string& name) {
  const std::string member = "\"device\":" + runner::json_string(name);
  static const std::string head = "{\"event\":\"";
  if (line.rfind(head, 0) == 0) {
    // Event names are plain words: the member ends at the next quote.
    const auto end = line.find('"', head.size());
    // The cut falls just behind the closing quote of the event name, so whatever follows, a comma
    // or the closing brace, still fits after the new member.
    if (end != std::string::npos) return line.substr(0, end + 1) + "," + member + line.substr(end + 1);
  }
  // An empty object must not get a trailing comma: {} becomes {"device":"A"}, while {"n":1}
  // becomes {"device":"A","n":1}.
  if (!line.empty() && line[0] == '{')
    return "{" + member + (line.size() > 1 && line[1] == '}' ? "" : ",") + line.substr(1);
  return line;
}

// Returns the text for the first conflicting option in table order, or an empty string when the
// options fit a site run.
std::string site_option_conflict(const runner::RunnerOptions& o) {
  const std::pair<bool, const char*> single[] = {
      {o.port != "sim", "--port"},         {!o.config.empty(), "--config"},
      {o.address >= 0, "--address"},       {!o.scenario.empty(), "--scenario"},
      {o.id != 1, "--id"},                 {!o.cache.empty(), "--cache"},
      {!o.plugin.empty(), "--plugin"},     {!o.type.empty(), "--type"},
      {o.baud > 0, "--baud"},              {!o.queries.empty(), "--query"},
      {!o.controls.empty(), "--control"},
      // A trace holds one line with one unit's address; a site's lines are
      // not recorded yet, and an option that would be ignored is refused.
      {!o.trace.empty(), "--trace"}};
  for (const auto& s : single)
    if (s.first)
      return std::string(s.second) +
             " belongs to a single-device run; with --site the site file names the lines and "
             "devices";
  // Host settings a site file holds itself: one place for each.
  const runner::RunnerOptions defaults;
  // Each setting is compared with a default-constructed RunnerOptions, so an option given on the
  // command line with its default value does not count as set.
  const std::pair<bool, const char*> settings[] = {
      {o.max_age != defaults.max_age, "--max-age (the site file's \"max_age\")"},
      {o.retry_interval != defaults.retry_interval,
       "--retry-interval (the site file's \"retry_interval\")"},
      {o.cache_max_age != defaults.cache_max_age,
       "--cache-max-age (the site file's \"cache_max_age\")"},
      {o.history_keep_days != defaults.history_keep_days,
       "--history-keep-days (the site file's \"history_keep_days\")"}};
  for (const auto& s : settings)
    if (s.first) return std::string(s.second) + " is set in the site file with --site";
  return std::string();
}

namespace {

using Mono = std::chrono::steady_clock;
using runner::WallClock;

// The handlers do no more than set these flags and wake the loop; run() reads them between turns,
// where ordinary code may run. volatile sig_atomic_t is the type C++ lets a signal handler write.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
// Points at the loop of the running host. It is set before the handlers are installed and cleared
// at the end of the host's destructor, so a late signal finds null and not a destroyed loop.
EventLoop* g_loop = nullptr;

// The flag is set before the wake-up, so the loop cannot wake for this signal and still read the
// old value.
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
  // Installed without SA_RESTART, so a blocking call interrupted by a stop request can return
  // EINTR instead of going on waiting. SIGHUP below does ask for the restart.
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
  // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with an error instead of
  // killing the process. write_status() depends on that to end the run in order.
  sigaction(SIGPIPE, &ign, nullptr);
}

// Messages are one line each, without control bytes, so the journal keeps
// them whole.
void say(const std::string& msg) {
  std::fprintf(stderr, "smd-host: %s\n", runner::log_line_text(msg).c_str());
}

// Half the service manager's watchdog interval (zero when it wants none):
// the longest the loop may sleep, so a site whose lines are all quiet still
// tells the manager it is alive.
std::chrono::microseconds watchdog_half() {
  // Worked out on the first call and kept for the life of the process. The 0 passed to
  // sd_watchdog_enabled leaves the watchdog's environment variables in place. An interval of
  // 30000000 microseconds gives 15000000 here.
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
  return "{\"event\":\"site\",\"file\":" + runner::json_string(file) +
         ",\"loaded\":true,\"devices\":" + std::to_string(devices) + "}";
}
std::string site_refused_event(const std::string& file, const std::string& why) {
  return "{\"event\":\"site\",\"file\":" + runner::json_string(file) +
         ",\"loaded\":false,\"error\":" + runner::json_string(why) + "}";
}

// The simulated lines' log: one JSON line per entry, with the line's name.
// Written from the simulators' threads.
class SimLogFile {
 public:
  ~SimLogFile() {
    if (f_) std::fclose(f_);
  }
  bool open(const std::string& path, std::string& err) {
    // Append mode keeps the entries of earlier runs. On failure f_ stays null and write() must not
    // be called; open_outputs() stops the start in that case.
    f_ = std::fopen(path.c_str(), "a");
    if (!f_) err = "cannot open the simulated lines' log " + path + ": " + std::strerror(errno);
    return f_ != nullptr;
  }
  void write(const std::string& line_name, const norvsim::LogEntry& e) {
    const std::string j = norvsim::format_log_json(e);
    // The line name goes in right after the opening brace: {"a":1} on line L1 becomes
    // {"line":"L1","a":1}.
    const std::string text =
        j.size() > 1 ? "{\"line\":" + runner::json_string(line_name) + "," + j.substr(1) : j;
    // Formatting is done before the lock is taken. The lock covers text, newline and flush
    // together, so entries from several simulator threads cannot mix within a line.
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
  void OnTransportError(unsigned int, const std::string& kind, const std::string& detail) override;

 private:
  DeviceSlot& slot_;
};

// Everything the host keeps for one device. sink holds a reference back to the slot, so a slot
// must stay at one address; Site holds slots through unique_ptr for that reason.
struct DeviceSlot {
  // cfg is declared before health, so cfg.name is already filled when health is constructed from
  // it. sink only stores the reference here and does not use the unfinished slot.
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
  // controller and dev are declared after sink, so they are destroyed before the sink that the
  // controller reports to.
  std::shared_ptr<SMDController> controller;
  runner::DevicePtr dev;
  // Not owned: the Line belongs to a LineSlot of the same Site, which destroys its devices first.
  Line* line = nullptr;
  HealthTracker health;
  runner::LinkTracker link;
  // The link status last reported; update_link() compares against it so that only changes are
  // told.
  runner::LinkStatus link_told;
  runner::AlarmTracker alarms;
  // Collects what happens during a round for the status output. finish_round() prints it and
  // starts a fresh one.
  runner::RoundStatus status;
  // Counts live records only; a record from the cache does not add to it. Zero therefore means
  // that no live data has come since the site was started.
  long long rounds = 0;
  // Set when a live record is published and cleared by finish_round(), which runs later from
  // after_turn() and not inside the device's callback.
  bool round_done = false;
  // True from the first command of a round until its record arrives. If the device falls idle
  // while this is still set, after_turn() treats the round as failed.
  bool round_active = false;
  // True only while LoadFromCache() runs. The sink calls made in that time then count as no round
  // and are not saved back to the cache.
  bool loading_cache = false;
  // Keeps a lasting cache failure down to one message; the next successful save arms it again.
  bool cache_failed = false;
  std::string cache_path;
  // When the site was started or the last live round ended, whichever is later. The --timeout
  // clock runs from here.
  Mono::time_point last_progress{};
  // Something happened to the device since the host last looked at it.
  bool dirty = true;
  // What the outputs that leave the site are told: the active alarms with
  // the time each rose, the news since they last looked, the health state
  // they were last told of.
  std::vector<ActiveAlarm> active_alarms;
  // News waiting for the outputs. update_state() moves it into the shared state under that state's
  // lock and empties it.
  std::vector<News> news;
  bool record_news = false;  // a record was published since the state was updated
  HealthState told_state = HealthState::Starting;
  // False until the first health state has been told, so Starting is itself reported although it
  // equals the initial told_state.
  bool state_told = false;
  // The remote control this device is carrying out, if any.
  ControlDesk::JobPtr control;
};

struct LineSlot {
  LineConfig cfg;
  // The simulated units go after the line that talks to them.
  std::unique_ptr<norvsim::Service> sim;
  std::unique_ptr<Line> line;
  // With open_failed_told, limits the messages to one per outage; both are cleared when the line
  // opens.
  bool lost_told = false;
  bool open_failed_told = false;
};

// One site as built from a site file. Destroyed devices first, then the
// lines (and their simulated units), then the plug-ins.
struct Site {
  SiteConfig cfg;
  // Keyed by plug-in path, so devices that name the same path share one loaded library. The
  // libraries must outlive the devices created from them.
  std::map<std::string, std::unique_ptr<runner::PluginLibrary>> plugins;
  std::vector<std::unique_ptr<LineSlot>> lines;
  std::vector<std::unique_ptr<DeviceSlot>> devices;
  ~Site() {
    devices.clear();
    lines.clear();
  }
};

class SiteHost {
 public:
  // Keeps a reference to the options, which must outlive the host. Without a board from the
  // caller, health goes to the host's own board, so the rest of the code needs no null check.
  SiteHost(const runner::RunnerOptions& o, HealthBoard* board, const SiteOutputs* outputs)
      : opt_(o), board_(board ? *board : own_board_), outputs_(outputs) {}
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
  void transport_error(DeviceSlot& s, const std::string& kind, const std::string& detail);
  void event(const DeviceSlot& s, const std::string& line);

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
  void write_status(const std::string& text);
  void site_event(const std::string& line);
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

  void log_follow() {
    std::string err;
    if (!log_.follow(err)) say(err);
  }

  const runner::RunnerOptions& opt_;
  EventLoop loop_;
  std::unique_ptr<Site> site_;
  // Starts at the clock's epoch, so the first turn is already due for a full sweep.
  Mono::time_point next_sweep_{};
  HealthBoard own_board_;
  HealthBoard& board_;
  // A member only so that its storage is reused from turn to turn; it is refilled before each use.
  // The pointers in it are valid only while the site they came from lives.
  std::vector<const DeviceHealth*> board_list_;
  runner::EventLog events_;
  bool events_failed_ = false;
  std::unique_ptr<runner::HistoryWriter> history_;
  std::shared_ptr<SimLogFile> sim_log_;
  // start() adds to this and nothing removes from it, so a history row can still be named after a
  // reload dropped its device. If a new site uses the same data id, the newer name wins.
  std::map<long long, std::string> names_by_id_;  // for history news
  runner::LogFile log_;
  // Set up by redirect_stdout(). While it is negative, write_status() does nothing.
  int status_fd_ = -1;
  bool status_broken_ = false;
  bool gave_up_ = false;
  std::string gave_up_why_;
  SiteState state_;
  ControlDesk desk_;
  const SiteOutputs* outputs_ = nullptr;
  bool outputs_running_ = false;
  std::vector<DeviceSlot*> looked_at_;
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
  slot_.host.event(slot_, runner::events::ao_report(name, value));
  return false;
}
bool SlotSink::OnCheckThreshold(unsigned int, const std::string& name, const std::string& text,
                                float value, int flag) {
  slot_.host.event(slot_, runner::events::threshold(name, text, value, flag));
  return true;
}
bool SlotSink::OnBatchCheckThreshold(unsigned int, const std::vector<rule_value>& rules) {
  slot_.host.event(slot_, runner::events::batch(rules));
  return false;
}
void SlotSink::OnReset(unsigned int) { slot_.host.event(slot_, runner::events::reset()); }
void SlotSink::OnCommand(unsigned int, unsigned char cid1, unsigned char cid2,
                         const unsigned char* data, std::size_t n) {
  slot_.host.command(slot_, cid1, cid2, data, n);
}
void SlotSink::OnAnswer(unsigned int, unsigned char cid1, unsigned char rtn,
                        const unsigned char* info, std::size_t n) {
  slot_.host.answer(slot_, cid1, rtn, info, n);
}
void SlotSink::OnTransportError(unsigned int, const std::string& kind,
                                const std::string& detail) {
  slot_.host.transport_error(slot_, kind, detail);
}

// ---------------------------------------------------------------- host

SiteHost::~SiteHost() {
  // Also serves the early returns of run(). After a normal end the same sequence has run already,
  // and stop_outputs(), stop_site() and finish_history() return at once on their own guards.
  // events_ closes after finish_history(), whose last outcomes are still written to it.
  desk_.close();
  stop_outputs();
  state_.close();
  stop_site();
  finish_history();
  events_.close();
  g_loop = nullptr;
}

void SiteHost::event(const DeviceSlot& s, const std::string& line) {
  site_event(with_device(line, s.cfg.name));
}

// Without an events file, events are dropped here, so callers need not check. Messages are given
// only when writing turns from working to failing or back; a full disk does not produce one
// message per event.
void SiteHost::site_event(const std::string& line) {
  if (!events_.is_open()) return;
  const bool ok = events_.write(line);
  if (!ok && !events_failed_) say(events_.error());
  else if (ok && events_failed_) say("events file " + events_.path() + " is written again");
  events_failed_ = !ok;
}

// Blocks until the whole text is written, because write() may take only part of it. A call
// interrupted by a signal is repeated; any other failure sets status_broken_, which makes run()
// leave its loop.
void SiteHost::write_status(const std::string& text) {
  if (status_broken_ || status_fd_ < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(status_fd_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      status_broken_ = true;  // the reader has gone
      return;
    }
    done += static_cast<std::size_t>(w);
  }
}

// Each record that does not come from the cache counts as one completed round. Printing is left to
// after_turn(), so the callback only stores the data and marks the slot.
void SiteHost::published(DeviceSlot& s, int data_id, const unsigned char* data, unsigned int len) {
  s.dirty = true;
  event(s, runner::events::publish(data_id, data, len));
  // A record being loaded from the cache is not saved again: the save stamps the current time,
  // which would make old data look fresh at the next start.
  if (!s.cache_path.empty() && !s.loading_cache) {
    std::string err;
    if (!runner::save_cache(s.cache_path, data, len, s.cfg.data_id, s.dev->DeviceType(),
                            std::time(nullptr), err)) {
      if (!s.cache_failed) say(s.cfg.name + ": " + err);
      s.cache_failed = true;
      // Each failed save leaves an event, while the message above is given once per run of
      // failures.
      event(s, runner::events::error("cache", err));
    } else {
      s.cache_failed = false;
    }
  }
  s.status.record.assign(reinterpret_cast<const char*>(data), len);
  s.status.data_id = data_id;
  s.status.time = runner::local_time_text(std::time(nullptr));
  s.status.from_cache = s.loading_cache;
  // Set for cached records too, so the outputs can show the last known values before the first
  // live round.
  s.record_news = true;
  // A cached record ends here: it neither adds to the rounds nor moves last_progress, so it cannot
  // satisfy a round limit or hold off --timeout.
  if (s.loading_cache) {
    s.link.cache_shown();
    return;
  }
  ++s.rounds;
  s.round_done = true;
  // Cleared as soon as the record is in, or after_turn() would find the device idle and count a
  // failed round.
  s.round_active = false;
  // One reading serves the link, the health and the --timeout clock, so all three agree on when
  // the round ended.
  const runner::Moment now = runner::Moment::now();
  s.link.round_completed(now);
  s.health.round_completed(now.mono, now.wall);
  s.last_progress = now.mono;
}

// With a history database the row is only queued, and its event follows from history_news() once
// the writer reports the outcome. Without one the event is written now, with -1 as the row.
void SiteHost::save_history(DeviceSlot& s, const unsigned char* data, unsigned int len) {
  if (history_)
    history_->submit(std::time(nullptr), s.cfg.data_id, data, len);
  else
    event(s, runner::events::history(s.cfg.data_id, len, -1));
}

// Logs each check that is reported, but goes on only when the tracker sees a change. An alarm that
// stays active over ten rounds gives ten events and one piece of news.
void SiteHost::alarm(DeviceSlot& s, int level, const std::string& key,
                     const std::string& signal_id, const std::string& value,
                     const std::string& name, bool outcome, unsigned short number) {
  s.dirty = true;
  event(s, runner::events::alarm(level, key, signal_id, value, name, outcome, number));
  const runner::AlarmChange c = s.alarms.update(level, key, signal_id, value, name, outcome, number);
  if (c == runner::AlarmChange::None) return;
  runner::AlarmNews n;
  n.change = c;
  n.state = runner::AlarmState{runner::AlarmId{key, signal_id, number}, level, value, name, outcome};
  // Round 0 marks a change that came out of the cached record and not out of a live round.
  n.round = s.loading_cache ? 0 : s.rounds;
  const WallClock::time_point now = WallClock::now();
  n.clock = runner::clock_time_text(now);
  s.status.changes.push_back(n);
  // The outputs' list of active alarms, in (key, signal ID, number) order,
  // and the news of the change.
  const runner::AlarmId id{key, signal_id, number};
  // Finds the first entry that is not ordered before id. That is either the alarm itself or the
  // place to insert it, which keeps the list sorted without a separate sort.
  auto it = std::find_if(s.active_alarms.begin(), s.active_alarms.end(), [&](const ActiveAlarm& a) {
    return !(runner::AlarmId{a.key, a.signal_id, a.number} < id);
  });
  const bool found = it != s.active_alarms.end() && it->key == key &&
                     it->signal_id == signal_id && it->number == number;
  News news;
  news.device = s.cfg.name;
  news.time = now;
  if (c == runner::AlarmChange::Rose) {
    ActiveAlarm a;
    a.key = key;
    a.signal_id = signal_id;
    a.number = number;
    a.level = level;
    a.value = value;
    a.name = name;
    a.english = runner::english_alarm_name(name);
    a.since = now;
    // An entry already present for the same id is replaced, so an id appears at most once in the
    // list.
    if (found) *it = a;
    else s.active_alarms.insert(it, a);
    news.kind = NewsKind::AlarmRose;
    news.alarm = a;
  } else {
    news.kind = NewsKind::AlarmCleared;
    // The entry is copied into the news before it is erased, since erase() invalidates the
    // iterator. The copy brings along the time the alarm rose, which the clearing report does not
    // contain. An alarm missing from the list is described from the report alone.
    if (found) {
      news.alarm = *it;
      s.active_alarms.erase(it);
    } else {
      news.alarm.key = key;
      news.alarm.signal_id = signal_id;
      news.alarm.number = number;
      news.alarm.name = name;
      news.alarm.english = runner::english_alarm_name(name);
    }
    // Level and value come from the report that cleared the alarm, not from the one that raised
    // it.
    news.alarm.level = level;
    news.alarm.value = value;
  }
  s.news.push_back(std::move(news));
}

void SiteHost::command(DeviceSlot& s, unsigned char cid1, unsigned char cid2,
                       const unsigned char* data, std::size_t n) {
  s.dirty = true;
  event(s, runner::events::command(cid1, cid2, data, n));
  ++s.status.commands;
  s.health.command();
  // A remote control's command is no round.
  if (!s.loading_cache && !s.control) s.round_active = true;
}

void SiteHost::answer(DeviceSlot& s, unsigned char cid1, unsigned char rtn,
                      const unsigned char* info, std::size_t n) {
  s.dirty = true;
  event(s, runner::events::answer(cid1, rtn, info, n));
  // Only a return code of 0 counts as a good answer for the device's health.
  s.health.answer(rtn == 0);
}

// The text is kept in three places: health counts by kind, status lists it for the round, and link
// remembers it. The newest entry in status.errors later serves as the reason if the round fails.
void SiteHost::transport_error(DeviceSlot& s, const std::string& kind, const std::string& detail) {
  s.dirty = true;
  event(s, runner::events::error(kind, detail));
  s.health.transport_error(kind);
  s.status.add_error(kind + ": " + detail);
  s.link.line_error(kind + ": " + detail);
}

bool SiteHost::redirect_stdout(std::string& err) {
  // The devices' own diagnostics: to the log, to standard error with
  // --verbose, or nowhere.
  return runner::redirect_driver_output(opt_.log, opt_.verbose, log_, status_fd_, err);
}

// An option from the command line wins over the same path in the site file. run() calls this once
// and reload() does not, so the paths chosen here hold until the process ends.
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
    auto db = std::make_unique<runner::HistoryDb>();
    if (!db->open_for_writing(history, err)) return false;
    runner::HistoryWriter::Settings hs;
    hs.keep_days = cfg.history_keep_days;
    history_ = std::make_unique<runner::HistoryWriter>(std::move(db), hs);
  }
  return true;
}

// Returns 2 where the configuration is at fault (scenario, port, device type, settings) and 1
// where the surroundings are (simulator start, plug-in, cache path). out is assigned only at the
// end; on an early return the half-built site is destroyed and the caller's pointer is untouched.
int SiteHost::build(const SiteConfig& cfg, std::unique_ptr<Site>& out, std::string& err) {
  auto s = std::make_unique<Site>();
  s->cfg = cfg;
  for (const LineConfig& lc : cfg.lines) {
    auto ls = std::make_unique<LineSlot>();
    ls->cfg = lc;
    std::unique_ptr<Port> port;
    if (lc.kind == LineKind::Sim) {
      // Simulated units in this process, one per device at its address, on
      // an in-memory line that keeps to the line's speed.
      std::vector<norvsim::UnitSpec> units;
      for (const DeviceConfig& d : lc.devices) {
        norvsim::UnitSpec u;
        if (!norvsim::load_scenario(d.scenario, u.scenario, err)) {
          err = "line " + lc.name + ", device " + d.name + ": " + err;
          return 2;
        }
        u.address = d.address;
        u.source = d.scenario.empty() ? "default" : d.scenario;
        units.push_back(std::move(u));
      }
      norvsim::ServiceOptions so;
      so.baud = lc.baud;
      if (sim_log_) {
        // The callback holds its own reference to the log and its own copy of the name, because it
        // is called from a simulator's thread long after this loop has moved on.
        std::shared_ptr<SimLogFile> log = sim_log_;
        const std::string name = lc.name;
        so.log = [log, name](const norvsim::LogEntry& e) { log->write(name, e); };
      }
      // Fills port with the near end of the in-memory line, so from here on a simulated line is
      // handled like a real one.
      ls->sim = norvsim::Service::start_memory(units, so, port, err);
      if (!ls->sim) {
        err = "line " + lc.name + ": cannot start the simulated units: " + err;
        return 1;
      }
    } else {
      port = make_port(lc.port, err);
      if (!port) {
        err = "line " + lc.name + ": " + err;
        return 2;
      }
    }
    ls->line = std::make_unique<Line>(lc.name, std::move(port), lc.baud);
    ls->line->SetParity(lc.parity == Parity::Even  ? PARITY_EVEN
                        : lc.parity == Parity::Odd ? PARITY_ODD
                                                   : PARITY_NONE);
    ls->line->SetReopenInterval(std::chrono::seconds(lc.reopen_interval));
    for (const DeviceConfig& d : lc.devices) {
      const std::string plugin = d.plugin.empty() ? runner::default_plugin_path() : d.plugin;
      // operator[] creates an empty entry on first use, so the first device with this path opens
      // the library and later ones find it ready. A failed open leaves the function, and the empty
      // entry goes with the unfinished site.
      auto& lib = s->plugins[plugin];
      if (!lib) {
        lib = std::make_unique<runner::PluginLibrary>();
        if (!lib->open(plugin, err)) {
          err = "device " + d.name + ": " + err;
          return 1;
        }
      }
      auto slot = std::make_unique<DeviceSlot>(*this, d, lc.name, cfg.max_age);
      // Taken before push_back, so the first device gets 0. start() builds its views in the same
      // order, and update_state() uses the index to find the device's view again.
      slot->index = s->devices.size();
      slot->dev = lib->create(d.type, err);
      if (!slot->dev) {
        err = "device " + d.name + ": " + err;
        return 2;
      }
      slot->controller = std::make_shared<SMDController>(&slot->sink);
      // Set before Init(), so the device already knows the line's speed when it reads its
      // settings.
      slot->dev->baud_rate = lc.baud;
      bool ok = false;
      try {
        // Plug-in code may throw on bad settings; that is reported as a refused configuration
        // instead of ending the process.
        ok = slot->dev->Init(slot->controller, d.data_id, device_settings(d));
      } catch (const std::exception& e) {
        err = "device " + d.name + ": the device failed on its configuration: " + e.what();
        return 2;
      }
      std::string transport_error;
      // Devices built on PMBusProtocol can report a settings error of their own, and it counts
      // even when Init() returned true. For other devices the cast gives null and only ok decides.
      if (const auto* t = dynamic_cast<const PMBusProtocol*>(slot->dev.get()))
        transport_error = t->SettingsError();
      if (!ok || !transport_error.empty()) {
        err = "device " + d.name + ": the device refused its configuration" +
              (transport_error.empty() ? std::string() : ": " + transport_error);
        return 2;
      }
      if (!cfg.cache_dir.empty()) {
        // With the directory /var/c and a device named u1 this gives /var/c/u1.cache. The path is
        // checked here so that a bad one is refused before the site runs.
        slot->cache_path = cfg.cache_dir + "/" + d.name + ".cache";
        if (!runner::check_cache_path(slot->cache_path, runner::kRecordSize, err)) {
          err = "device " + d.name + ": " + err;
          return 1;
        }
      }
      // The pointer stays valid when ls is moved into the site below: the move hands over
      // ownership, and the Line itself stays where it is.
      slot->line = ls->line.get();
      s->devices.push_back(std::move(slot));
    }
    s->lines.push_back(std::move(ls));
  }
  out = std::move(s);
  return 0;
}

// Offers the stored record to the device, which publishes it through the normal sink calls. A
// missing file is normal and passes silently; a refused one is reported, and the device starts
// without it. Reads the age limit from site_, which must already be this device's site.
void SiteHost::load_cache(DeviceSlot& s) {
  if (s.cache_path.empty()) return;
  runner::CacheExpect expect;
  expect.data_id = s.cfg.data_id;
  expect.device_type = s.dev->DeviceType();
  expect.now = std::time(nullptr);
  expect.max_age = site_->cfg.cache_max_age;
  runner::CacheContents c;
  long long size = 0;
  std::string why;
  const runner::CacheLoad r =
      runner::open_cache(s.cache_path, runner::kRecordSize, expect, c, size, why);
  if (r == runner::CacheLoad::Missing) return;
  if (r == runner::CacheLoad::Refused) {
    say(s.cfg.name + ": " + why + "; starting without it");
    event(s, runner::events::cache(s.cache_path, size, false, why));
    return;
  }
  s.loading_cache = true;
  bool loaded = false;
  // The exception is caught here so that the line after it always clears loading_cache. Left set,
  // it would make later live rounds look like cached ones.
  try {
    loaded = s.dev->LoadFromCache(c.image);
  } catch (const std::exception& e) {
    say(s.cfg.name + ": the device failed on the cached record: " + e.what());
  }
  s.loading_cache = false;
  event(s, runner::events::cache(s.cache_path, size, loaded, loaded ? "" : "refused by the device"));
}

// Puts a built site to work. Board and state are reset to the new device list before a line can
// report anything, and the cached records are loaded last. The caller must have stored the site in
// site_ first.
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
    // The views are added in the order of s.devices, the order in which build() numbered the
    // slots.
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
    // The hooks below copy these raw pointers. They stay valid because stop_site() takes the line
    // out of the loop before it destroys the devices.
    std::vector<DeviceSlot*> on_line;
    for (auto& d : s.devices)
      if (d->line == l->line.get()) on_line.push_back(d.get());
    const std::string reopen = std::to_string(l->cfg.reopen_interval);
    l->line->SetHooks(
        {[this, l, on_line] {
           // Speaks only if trouble was reported before, so the first normal opening of a line is
           // silent.
           if (l->lost_told || l->open_failed_told) say("line " + l->cfg.name + " open");
           l->lost_told = l->open_failed_told = false;
           for (DeviceSlot* d : on_line) d->dirty = true;
         },
         [this, l, on_line, reopen](const std::string& what) {
           if (!l->lost_told)
             say("line " + l->cfg.name + " lost (" + what + "); reopening every " + reopen + " s");
           l->lost_told = true;
           // The loss of a line touches all devices on it, so each is marked dirty and the next
           // after_turn() updates its link and health.
           for (DeviceSlot* d : on_line) {
             d->dirty = true;
             d->health.line_lost();
             d->link.line_error("port: " + what);
           }
         },
         [l, reopen](const std::string& what) {
           // Silent after a reported loss as well, since that message already said the line is
           // being reopened at intervals.
           if (!l->open_failed_told && !l->lost_told)
             say("cannot open line " + l->cfg.name + " (" + what + "); retrying every " + reopen +
                 " s");
           l->open_failed_told = true;
         }});
    for (DeviceSlot* d : on_line) l->line->AddDevice(d->dev.get());
    // The line joins the loop only now, with its hooks and devices in place.
    loop_.AddLine(l->line.get());
  }
  for (auto& d : s.devices) load_cache(*d);
  std::size_t units = s.devices.size();
  say("site " + s.cfg.name + ": " + std::to_string(units) + " device(s) on " +
      std::to_string(s.lines.size()) + " line(s)");
}

// Running controls are ended first, while their devices still exist, so whoever asked gets an
// outcome. The lines then leave the loop, because both the loop and the hooks hold plain pointers
// into the site. Does nothing when no site is set.
void SiteHost::stop_site() {
  if (!site_) return;
  for (auto& d : site_->devices)
    if (d->control) end_control(*d, true);
  for (auto& ls : site_->lines) loop_.RemoveLine(ls->line.get());
  history_news();
  site_.reset();
}

void SiteHost::reload() {
  // Cleared before the work starts, so a SIGHUP that arrives during the reload causes another one
  // and is not lost.
  g_reload = 0;
  // The events file and the log are opened afresh too (after rotation).
  if (events_.is_open() && !events_.reopen()) say(events_.error());
  std::string err;
  if (!log_.reopen(err)) say(err);
  SiteConfig cfg;
  if (!load_site_file(opt_.site, cfg, err)) {
    say("SIGHUP: " + err + "; the running site goes on");
    site_event(site_refused_event(opt_.site, err));
    return;
  }
  // The new site is built whole before the running one is given up, so a
  // site that cannot be built leaves the running one alone. Building opens
  // no line: the new lines open once the old ones are closed.
  std::unique_ptr<Site> next;
  if (build(cfg, next, err) != 0) {
    say("SIGHUP: " + err + "; the running site goes on");
    site_event(site_refused_event(opt_.site, err));
    return;
  }
  // Asked while the old configuration still exists, since stop_site() destroys it. Outputs that
  // see no change keep running across the swap and find the new devices through state_.
  const bool outputs_change =
      outputs_ && outputs_->changed && outputs_->changed(site_->cfg, next->cfg);
  if (outputs_change) stop_outputs();
  stop_site();
  site_ = std::move(next);
  say("SIGHUP: site file " + opt_.site + " read again");
  runner::notify_status("site " + site_->cfg.name + ": " + std::to_string(site_->devices.size()) +
                        " device(s) on " + std::to_string(site_->lines.size()) + " line(s)");
  site_event(site_loaded_event(opt_.site, site_->devices.size()));
  start(*site_);
  News n;
  n.kind = NewsKind::Site;
  n.time = WallClock::now();
  n.text = "reloaded";
  state_.add_news(n);
  // A failed output start is no reason to give up the site here, unlike in run(), where it ends
  // the process with status 1.
  if (outputs_change && !start_outputs(site_->cfg, err))
    say("SIGHUP: " + err + "; the site goes on without its outputs");
}

// Returns the earliest moment a device runs out of time, or the largest time point when there is
// no limit. With a timeout of 60 s and last progress at 100 s and 130 s, the answer is 160 s.
// Devices that have done their rounds no longer count.
Mono::time_point SiteHost::next_give_up() const {
  Mono::time_point at = Mono::time_point::max();
  if (opt_.timeout <= 0 || !site_) return at;
  for (const auto& d : site_->devices)
    if (!(opt_.rounds > 0 && d->rounds >= opt_.rounds))
      at = std::min(at, d->last_progress + std::chrono::seconds(opt_.timeout));
  return at;
}

// The slowest device decides: with a limit of 2, rounds of 5 and 1 are not done. Without a limit
// the site runs until something else ends it.
bool SiteHost::all_done() const {
  if (opt_.rounds <= 0 || !site_) return false;
  for (const auto& d : site_->devices)
    if (d->rounds < opt_.rounds) return false;
  return true;
}

void SiteHost::update_link(DeviceSlot& s, Mono::time_point now_mono) {
  const runner::Moment now = runner::Moment::now();
  (void)now_mono;
  // The device's counters go in before the status is read, so a timeout found in this turn shows
  // at once.
  s.link.timeouts(now, s.dev->ConsecutiveTimeouts(), s.dev->IsStalled());
  const runner::LinkStatus st = s.link.status(now);
  // Only a change of state or of staleness is told; this runs for each device looked at, at least
  // once a second.
  if (st.state == s.link_told.state && st.stale == s.link_told.stale) return;
  // The message compares the old status with the new one, so it is built before link_told is
  // overwritten.
  const std::string msg =
      runner::link_change_message(s.link_told, st, static_cast<int>(site_->cfg.retry_interval));
  s.link_told = st;
  const std::string line = with_device(runner::events::link(runner::link_json(st)), s.cfg.name);
  site_event(line);
  if (opt_.json) write_status(line + "\n");
  if (!msg.empty()) say(s.cfg.name + ": " + msg);
}

// Prints the round gathered in s.status and begins the next. Each line of output names its device,
// because all devices of the site share one stream.
void SiteHost::finish_round(DeviceSlot& s) {
  s.round_done = false;
  s.status.round = s.rounds;
  s.status.link = s.link.status(runner::Moment::now());
  s.status.active = s.alarms.active();
  const std::string health = health_json(s.health.health());
  if (opt_.json) {
    std::string text = runner::render_status_json(s.status);
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      // The last line may lack its newline; the end of the text then serves as the line's end.
      if (nl == std::string::npos) nl = text.size();
      std::string one = text.substr(pos, nl - pos);
      // The round object carries the device's health.
      if (first && !one.empty() && one.back() == '}')
        one = one.substr(0, one.size() - 1) + ",\"health\":" + health + "}";
      first = false;
      out += with_device(one, s.cfg.name) + "\n";
      pos = nl + 1;
    }
    write_status(out);
  } else {
    const std::string text = runner::render_lines(s.status);
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      out += s.cfg.name + " " + text.substr(pos, nl - pos) + "\n";
      pos = nl + 1;
    }
    write_status(out);
  }
  // Errors, changes and the command count start empty for the next round. The record and its id
  // are carried over because update_state() copies the record from s.status later in the same
  // turn.
  runner::RoundStatus next;
  next.record = s.status.record;
  next.data_id = s.status.data_id;
  s.status = next;
}

// The second half of each loop pass. Per device the order matters: end a finished control, detect
// a failed round, update link and health, then print a completed round with those fresh values.
void SiteHost::after_turn() {
  const auto now = Mono::now();
  // A device is looked at when something happened to it; every device once
  // a second (ages and staleness move with time alone) and when --timeout
  // may have run out. A wake-up for bytes on one line costs the others
  // nothing.
  bool full = now >= next_sweep_;
  if (full) next_sweep_ = now + std::chrono::seconds(1);
  // A quiet device is not dirty, so without this its timeout would go unnoticed until the next
  // sweep.
  if (opt_.timeout > 0 && now >= next_give_up()) full = true;
  bool any = false;
  looked_at_.clear();
  for (auto& dp : site_->devices) {
    DeviceSlot& s = *dp;
    if (!s.dirty && !full) continue;
    // Cleared before the device is handled, so a mark set during the handling survives to the next
    // turn.
    s.dirty = false;
    any = true;
    looked_at_.push_back(&s);
    const bool idle = !s.dev->IsProcessing();
    // An idle device with a control pending has finished its exchange with the unit, so the
    // acknowledgement can be read now.
    if (s.control && idle) end_control(s, false);
    if (s.round_active && idle) {
      // The device's round ended without its record: the next one waits
      // for the retry interval, while the others on the line go on.
      s.round_active = false;
      const std::string why = s.status.errors.empty() ? std::string() : s.status.errors.back();
      s.link.round_failed(runner::Moment::now(), why);
      // Only this device is held back. With a retry interval of 10 s its next round cannot start
      // within 10 s of this turn.
      s.line->HoldDevice(s.dev.get(), now + std::chrono::seconds(site_->cfg.retry_interval));
    }
    // Comes after round_failed(), so a failure found just above is already part of the status
    // told.
    update_link(s, now);
    s.health.update(now, s.line->IsOpen(), s.dev->IsStalled());
    if (s.round_done) {
      News n;
      n.kind = NewsKind::Round;
      n.device = s.cfg.name;
      n.time = WallClock::now();
      n.round = s.rounds;
      s.news.push_back(std::move(n));
      finish_round(s);
    }
    if (opt_.timeout > 0 && now - s.last_progress >= std::chrono::seconds(opt_.timeout) &&
        !(opt_.rounds > 0 && s.rounds >= opt_.rounds)) {
      // The loop goes on, so the other devices still get their turn; run() leaves after this call.
      // If several devices ran out together, the reason kept is that of the last one.
      gave_up_ = true;
      const runner::LinkStatus st = s.link.status(runner::Moment::now());
      std::string why = "device " + s.cfg.name + " completed no round within " +
                        std::to_string(opt_.timeout) + " s (" + std::to_string(s.rounds) +
                        " round(s); unit " + runner::link_state_name(st.state);
      if (!st.last_error.empty()) why += "; last: " + st.last_error;
      if (!s.line->IsOpen()) why += "; line " + s.line->name() + " not open: " + s.line->Error();
      gave_up_why_ = why + ")";
    }
  }
  // Every device's health as of this turn, in one go.
  if (any) {
    // The board takes the health of all devices together, not only of those looked at, so its
    // readers get one consistent set.
    board_list_.clear();
    for (auto& dp : site_->devices) board_list_.push_back(&dp->health.health());
    board_.put_all(board_list_);
    update_state(looked_at_);
  }
  // Runs after the device loop, so a line freed by a control that ended in this turn can take the
  // next one at once.
  if (desk_.has_waiting()) run_controls();
  history_news();
}

// Copies what the outputs may read into the shared state under a single lock. Readers are notified
// after the lock is released, so they do not wake only to wait for it.
void SiteHost::update_state(const std::vector<DeviceSlot*>& looked_at) {
  bool told = false;
  {
    auto lock = state_.lock();
    for (DeviceSlot* s : looked_at) {
      DeviceView& v = state_.view_locked(s->index);
      v.health = s->health.health();
      // The view's record has a fixed size; a record of another length is not copied, and the view
      // keeps its previous one.
      if (s->record_news && s->status.record.size() == v.record.size()) {
        std::copy(s->status.record.begin(), s->status.record.end(), v.record.begin());
        v.has_record = true;
        // No live round yet means that the record can only have come from the cache.
        v.from_cache = s->rounds == 0;
        v.record_time = WallClock::now();
        v.round = s->rounds;
      }
      s->record_news = false;
      v.alarms = s->active_alarms;
      // Rises each time the device is looked at, even if nothing else in the view changed.
      ++v.version;
      if (!s->state_told || s->told_state != v.health.state) {
        News n;
        n.kind = NewsKind::Health;
        n.device = s->cfg.name;
        n.time = WallClock::now();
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

// Completes a control and hands the outcome back through the desk. The job is moved out of the
// slot first, so the device counts as free from here on. stopped means the site is going down and
// the unit's answer is no longer waited for.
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
      // Control code 0 without input reads back the stored acknowledgement. If the device throws,
      // the length is set to 0 and the control counts as not acknowledged.
      s.dev->DeviceIoControl(0, nullptr, 0, out, sizeof out, len);
    } catch (const std::exception&) {
      len = 0;
    }
    // Little-endian: the bytes 01 00 00 00 give 1, the only value taken as an acknowledgement, and
    // only with a length of exactly 4. The shifts are done unsigned so that a high top byte cannot
    // overflow a signed type.
    const std::int32_t ack = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(out[0]) | (static_cast<std::uint32_t>(out[1]) << 8) |
        (static_cast<std::uint32_t>(out[2]) << 16) | (static_cast<std::uint32_t>(out[3]) << 24));
    o.acknowledged = len == 4 && ack == 1;
  }
  std::string line = runner::events::control(job->ask.code, job->ask.input, o.result,
                                             o.has_output ? 4 : 0, o.output);
  // The origin and the acknowledgement are added by replacing the closing brace of the finished
  // event text.
  if (!line.empty() && line.back() == '}')
    line = line.substr(0, line.size() - 1) + ",\"origin\":" + runner::json_string(job->ask.origin) +
           ",\"acknowledged\":" + (o.acknowledged ? "true" : "false") + "}";
  event(s, line);
  say(s.cfg.name + ": control " + std::to_string(job->ask.code) + " from " + job->ask.origin +
      ": " + (stopped ? std::string("stopped") :
              "result " + std::to_string(o.result) +
                  (o.acknowledged ? ", acknowledged by the unit" : ", not acknowledged")));
  // Comes last: once the desk has the job back its asker may read the outcome, so nothing may
  // change it afterwards.
  desk_.finish(job);
}

// Takes all waiting controls and gives each one of three fates: finished with an error for an
// unknown device, started now, or put back for a later turn in the order it came.
void SiteHost::run_controls() {
  std::deque<ControlDesk::JobPtr> jobs = desk_.take_waiting();
  std::deque<ControlDesk::JobPtr> later;
  // Lines that are carrying out a control, including those started in this pass. Two waiting
  // controls for devices on the same line therefore start in different passes.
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
      later.push_back(job);
      continue;
    }
    if (!desk_.begin(job)) continue;  // withdrawn by its asker
    busy.push_back(s->line);
    // Set before the device is called: the command may go out within that call, and command()
    // looks at this field to avoid counting it as the start of a round.
    s->control = job;
    // Makes the next after_turn() look at the device even if nothing else marks it.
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
      // A device that throws gives the result -1 and the error text; the control still ends in the
      // normal way.
      o.result = -1;
      o.error = std::string("the device failed on the control: ") + e.what();
    }
    o.has_output = out_len == 4;
    // Little-endian again: 2c 01 00 00 gives 300. The value means something only when has_output
    // is set, that is, when exactly 4 bytes came back.
    o.output = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(out[0]) | (static_cast<std::uint32_t>(out[1]) << 8) |
        (static_cast<std::uint32_t>(out[2]) << 16) | (static_cast<std::uint32_t>(out[3]) << 24));
    // If the device started no exchange, no answer will come to end the control later, so it is
    // ended right here.
    if (!s->dev->IsProcessing()) end_control(*s, false);  // nothing went out
  }
  if (!later.empty()) desk_.put_back(std::move(later));
}

// Having no outputs counts as success. outputs_running_ is set only after a successful start, so
// stop_outputs() does not stop something that never ran.
bool SiteHost::start_outputs(const SiteConfig& cfg, std::string& err) {
  if (!outputs_ || !outputs_->start) return true;
  desk_.reopen();
  // The outputs read the history the host writes, --history included.
  SiteConfig out_cfg = cfg;
  if (!opt_.history.empty()) out_cfg.history = opt_.history;
  if (!outputs_->start(out_cfg, state_, desk_, err)) return false;
  outputs_running_ = true;
  return true;
}

void SiteHost::stop_outputs() {
  if (!outputs_running_) return;
  // Cleared before the call, so a second stop_outputs() does nothing.
  outputs_running_ = false;
  if (outputs_->stop) outputs_->stop();
}

// Turns the writer's finished rows and notes into events. Rows are written apart from the rounds
// that made them, so this is called after every turn and again around shutdown.
void SiteHost::history_news() {
  if (!history_) return;
  runner::HistoryWriter::News news = history_->take_news();
  for (const auto& o : news.outcomes) {
    std::string line =
        runner::events::history(static_cast<unsigned int>(o.data_id), o.size, o.row, o.dropped);
    // The row's device by its data id (also once the site is stopped or
    // replaced: rows are committed after their device may be gone).
    const auto it = names_by_id_.find(o.data_id);
    if (it != names_by_id_.end()) line = with_device(line, it->second);
    site_event(line);
  }
  for (const auto& text : news.notes) {
    say(text);
    site_event(runner::events::error("history", text));
  }
}

void SiteHost::finish_history() {
  if (!history_) return;
  // The writer is stopped first, so that the news taken next includes the outcome of the last
  // rows.
  history_->stop();
  history_news();
  history_.reset();
}

// Returns 0 after a normal end, 1 when something fails to start or a device throws, 2 for a
// refused configuration, 3 when --timeout ran out, and 4 when a stop signal came before the wanted
// rounds were done.
int SiteHost::run() {
  if (!loop_.ok()) {
    say("cannot set up the event loop: " + loop_.error());
    return 1;
  }
  // Set before the handlers are installed, so the first signal can already wake the loop.
  g_loop = &loop_;
  install_signals();
  std::string err;
  SiteConfig cfg;
  if (!load_site_file(opt_.site, cfg, err)) {
    say(err);
    return 2;
  }
  if (!redirect_stdout(err) || !open_outputs(cfg, err)) {
    say(err);
    return 1;
  }
  std::unique_ptr<Site> s;
  const int rc = build(cfg, s, err);
  if (rc != 0) {
    say(err);
    return rc;
  }
  site_ = std::move(s);
  site_event(site_loaded_event(opt_.site, site_->devices.size()));
  start(*site_);
  // A control asked for while the loop sleeps wakes it. Set before the outputs start, since they
  // may bring in controls right away.
  desk_.set_waker([this] { loop_.Wake(); });
  if (!start_outputs(site_->cfg, err)) {
    say(err);
    return 1;
  }
  {
    News n;
    n.kind = NewsKind::Site;
    n.time = WallClock::now();
    n.text = "loaded";
    state_.add_news(n);
  }
  runner::notify_status("site " + site_->cfg.name + ": " + std::to_string(site_->devices.size()) +
                        " device(s) on " + std::to_string(site_->lines.size()) + " line(s)");
  // Readiness is announced only once the site is built and its outputs are running, so units
  // ordered after this service wait for that.
  runner::notify_ready();
  try {
    while (!g_stop && !status_broken_) {
      if (g_reload) reload();
      if (!site_) break;
      // The wait is bounded by the lines' own moments and the first moment
      // --timeout can run out. The history writer's news are taken after
      // every wait; a site wakes at least at each second its devices' gates
      // move, so they are not held long.
      Mono::time_point until = next_give_up();
      // Without this bound a quiet site could sleep past the watchdog interval and be taken for
      // hung.
      if (watchdog_half().count() > 0) until = std::min(until, Mono::now() + watchdog_half());
      loop_.RunOnce(until);
      runner::notify_watchdog();
      after_turn();
      // Checked after the turn, so the round that completes the count has already been printed.
      if (gave_up_ || all_done()) break;
      log_follow();
    }
  } catch (const std::exception& e) {
    runner::notify_stopping();
    say("a device failed: " + std::string(e.what()));
    stop_site();
    finish_history();
    return 1;
  }
  runner::notify_stopping();
  // The outputs stop while desk and state objects still exist, and the site goes last, so controls
  // still running are ended as stopped in stop_site().
  desk_.close();
  stop_outputs();
  state_.close();
  // Worked out before stop_site() destroys the devices. Rounds of 5, 3 and 4 give 3; with no
  // device it stays -1, and the message shows 0.
  long long least = -1;
  if (site_)
    for (const auto& d : site_->devices) least = least < 0 ? d->rounds : std::min(least, d->rounds);
  stop_site();
  finish_history();
  const std::string done = "every device " + std::to_string(std::max(least, 0LL)) +
                           (opt_.rounds > 0 ? " of " + std::to_string(opt_.rounds) : std::string()) +
                           " round(s) or more";
  if (gave_up_) {
    say("gave up: " + gave_up_why_);
    return 3;
  }
  if (g_stop) {
    say("stopped; " + done);
    // Fewer rounds than asked for is an incomplete run and gets its own status; without a round
    // limit a stop is a normal end.
    if (opt_.rounds > 0 && least < opt_.rounds) return 4;
  }
  return 0;
}

}  // namespace

// The flags are cleared first, so a stop request left over from an earlier call in the same
// process does not end this run at once. board and outputs may both be null.
int run_site(const runner::RunnerOptions& opt, HealthBoard* board, const SiteOutputs* outputs) {
  g_stop = 0;
  g_reload = 0;
  SiteHost h(opt, board, outputs);
  return h.run();
}

}  // namespace site
