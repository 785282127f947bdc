#include "tools/runner/host_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/host_sink.h"
#include "host/pmbus_protocol.h"
#include "host/smd_controller.h"
#include "host/smd_spdevice.h"
#include "host/trace_port.h"
#include "sim/sim_service.h"
#include "tools/runner/alarm_tracker.h"
#include "tools/runner/cache_file.h"
#include "tools/runner/config_check.h"
#include "tools/runner/event_log.h"
#include "tools/runner/history_db.h"
#include "tools/runner/history_writer.h"
#include "tools/runner/log_file.h"
#include "tools/runner/log_text.h"
#include "tools/runner/json_out.h"
#include "tools/runner/link_state.h"
#include "tools/runner/plugin_loader.h"
#include "tools/runner/record_fields.h"
#include "tools/runner/service_notify.h"
#include "tools/runner/status_view.h"

namespace runner {

// ---------------------------------------------------------------- config

bool parse_config_text(const std::string& text, const std::string& origin, Json::Value& out,
                       std::string& err) {
  Json::CharReaderBuilder b;
  b["collectComments"] = false;
  b["failIfExtra"] = true;
  b["rejectDupKeys"] = true;
  // A configuration is a few levels deep; the reader refuses (by throwing)
  // anything nested deeper than this instead of recursing without end.
  constexpr int kMaxDepth = 64;
  b["stackLimit"] = kMaxDepth;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value v;
  std::string errs;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &v, &errs);
  } catch (const std::exception&) {
    err = origin + ": invalid JSON: nested more than " + std::to_string(kMaxDepth) +
          " levels deep";
    return false;
  }
  if (!parsed) {
    // The reader's report spans several lines; its first names the place.
    std::string first = errs.substr(0, errs.find('\n'));
    if (first.rfind("* ", 0) == 0) first = first.substr(2);
    std::string second;
    const auto nl = errs.find('\n');
    if (nl != std::string::npos) {
      second = errs.substr(nl + 1);
      second = second.substr(0, second.find('\n'));
      while (!second.empty() && (second[0] == ' ' || second[0] == '\t')) second.erase(0, 1);
    }
    err = origin + ": invalid JSON: " + first + (second.empty() ? "" : ": " + second);
    return false;
  }
  if (!v.isObject()) {
    err = origin + ": the configuration must be a JSON object";
    return false;
  }
  for (const char* member : {"appSetting", "thresholdSetting"}) {
    if (v.isMember(member) && !v[member].isObject() && !v[member].isNull()) {
      err = origin + ": \"" + member + "\" must be an object";
      return false;
    }
  }
  out = v;
  return true;
}

bool read_config_file(const std::string& path, Json::Value& out, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "cannot read configuration " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    err = "cannot read configuration " + path;
    return false;
  }
  return parse_config_text(ss.str(), "configuration " + path, out, err);
}

// ---------------------------------------------------------------- host

namespace {

volatile sig_atomic_t g_stop = 0;

volatile sig_atomic_t g_reopen = 0;

extern "C" void on_stop_signal(int) { g_stop = 1; }
extern "C" void on_reopen_signal(int) { g_reopen = 1; }

void install_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait is cut short
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // SIGHUP: open the events file and the log afresh (after rotation).
  struct sigaction hup{};
  hup.sa_handler = on_reopen_signal;
  sigemptyset(&hup.sa_mask);
  hup.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &hup, nullptr);
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  // A closed TCP peer or a closed status pipe must show as an error, not
  // end the process.
  sigaction(SIGPIPE, &ign, nullptr);
}

void say(const std::string& msg) {
  std::fprintf(stderr, "smd-host: %s\n", log_line_text(msg).c_str());
}

std::string now_text() { return local_time_text(std::time(nullptr)); }

// The text cut to a number of characters (UTF-8 sequences kept whole), so a
// long message does not wrap and scroll the screen.
std::string cut_to_width(const std::string& text, int width) {
  int chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == width) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// Whether a port that failed to open may open later: a TCP server may start,
// a serial adapter may be plugged in. A path that names something other than
// a character device, a device that is no serial line, a speed the line
// cannot take, a line this user may not open and a line another program
// holds stay as they are.
bool port_may_come_back(const std::string& spec, const std::string& error) {
  for (const char* never : {"not a serial line", "unsupported baud rate", "Permission denied",
                            "busy", "in use", "locked"})
    if (error.find(never) != std::string::npos) return false;
  if (spec.rfind("tcp:", 0) == 0) return true;
  struct stat st{};
  if (::stat(spec.c_str(), &st) != 0) return errno == ENOENT || errno == ENXIO || errno == ENODEV;
  return S_ISCHR(st.st_mode);
}

// Where the status goes: the real standard output, kept apart from the
// driver's diagnostics (which own file descriptor 1).
class StatusOut {
 public:
  enum class Mode { Screen, Lines, Json };

  StatusOut(int fd, Mode mode) : fd_(fd), mode_(mode) {}
  Mode mode() const { return mode_; }
  bool broken() const { return broken_; }
  int width() const {
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }
  int height() const {
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    return 0;
  }
  void write(const std::string& text) {
    if (broken_ || fd_ < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        broken_ = true;  // the reader has gone (a closed pipe)
        return;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // A screenful: cursor home, each line cleared to its end, the rest of the
  // screen cleared, so a redraw does not flicker.
  void screen(const std::string& text) {
    std::string out = "\x1b[H";
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      const std::size_t end = nl == std::string::npos ? text.size() : nl;
      out.append(text, pos, end - pos);
      out += "\x1b[K";
      if (nl != std::string::npos) out += "\n";
      pos = end + 1;
    }
    out += "\x1b[J";
    write(out);
  }

 private:
  int fd_;
  Mode mode_;
  bool broken_ = false;
};

class Host;

// Receives every report of the device and every transport event.
class RunnerSink : public HostSink {
 public:
  explicit RunnerSink(Host& h) : host_(h) {}
  bool OnSendSP(unsigned int device_id, int data_id, const unsigned char* data, unsigned int len,
                bool flag) override;
  bool OnSaveHistory(unsigned int device_id, const unsigned char* data, unsigned int len) override;
  bool OnCheckThresholdBool(unsigned int device_id, int level, const std::string& key,
                            const std::string& signal_id, const std::string& value,
                            const std::string& name, bool outcome, unsigned short number) override;
  bool OnCheckAOReport(unsigned int device_id, const std::string& name, float value) override;
  bool OnCheckThreshold(unsigned int device_id, const std::string& name, const std::string& text,
                        float value, int flag) override;
  bool OnBatchCheckThreshold(unsigned int device_id, const std::vector<rule_value>& rules) override;
  void OnReset(unsigned int device_id) override;
  void OnCommand(unsigned int device_id, unsigned char cid1, unsigned char cid2,
                 const unsigned char* data, std::size_t n) override;
  void OnAnswer(unsigned int device_id, unsigned char cid1, unsigned char rtn,
                const unsigned char* info, std::size_t n) override;
  void OnTransportError(unsigned int device_id, const std::string& kind,
                        const std::string& detail) override;

 private:
  Host& host_;
};

class Host {
 public:
  explicit Host(const RunnerOptions& o)
      : opt_(o), sink_(*this), link_(static_cast<int>(o.max_age)) {}
  ~Host();
  int run();

  // --- sink side ---
  void published(int data_id, const unsigned char* data, unsigned int len);
  void save_history(unsigned int device_id, const unsigned char* data, unsigned int len);
  void alarm(int level, const std::string& key, const std::string& signal_id,
             const std::string& value, const std::string& name, bool outcome,
             unsigned short number);
  void command(unsigned char cid1, unsigned char cid2, const unsigned char* data, std::size_t n);
  void answer(unsigned char cid1, unsigned char rtn, const unsigned char* info, std::size_t n);
  void transport_error(const std::string& kind, const std::string& detail);
  void event(const std::string& line);

 private:
  int setup();
  bool redirect_stdout(std::string& err);
  void load_cache();
  void loop();
  void finish_round();
  void run_queries();
  void run_controls();
  void wait_idle();
  void show();
  void draw(const RoundStatus& st);
  void redraw();
  void keep_port_open();
  void tend_outputs();
  void history_news();
  void finish_history();
  // A message for the person at the host: on the screen's message line while
  // a screen is shown (and on standard error when that is not the
  // terminal), otherwise on standard error.
  void note(const std::string& msg);
  // The round in progress ended without completing: counted, and the next
  // one waits for the retry interval.
  void check_round_end();
  // Follows the communication state; tells each change once.
  void update_link();
  bool screen() const { return status_ && status_->mode() == StatusOut::Mode::Screen; }
  int trace_port(const std::string& spec);
  void check_trace();

  const RunnerOptions& opt_;
  RunnerSink sink_;
  std::unique_ptr<StatusOut> status_;
  int status_fd_ = -1;
  EventLog events_;
  std::unique_ptr<HistoryWriter> history_;
  LogFile log_;
  PluginLibrary plugin_;
  std::shared_ptr<SMDController> controller_;
  DevicePtr dev_;
  std::unique_ptr<norvsim::Service> sim_;
  std::string port_text_;
  std::shared_ptr<trace::TraceRecorder> trace_;
  bool trace_failed_ = false;

  // Round bookkeeping.
  long long rounds_ = 0;
  bool round_done_ = false;     // a publish came in the last pump
  bool loading_cache_ = false;
  bool in_control_ = false;
  bool controls_done_ = false;
  RoundStatus status_now_;      // built up while a round runs
  RoundStatus last_shown_;      // the status on screen
  std::deque<AlarmNews> recent_;
  std::vector<std::string> control_lines_;
  AlarmTracker alarms_;
  bool cache_failed_ = false;
  bool events_failed_ = false;
  std::chrono::steady_clock::time_point next_open_{};
  bool port_lost_reported_ = false;

  // Communication state.
  LinkTracker link_;
  LinkStatus link_told_;             // the state last told (messages, events)
  bool round_active_ = false;        // poll commands went out and no record came yet
  std::chrono::steady_clock::time_point retry_at_{};     // no new round before this
  std::chrono::steady_clock::time_point last_progress_{};  // start, or the last completed round
  std::chrono::steady_clock::time_point next_redraw_{};
  bool gave_up_ = false;
  bool shown_round_ = false;         // last_shown_ holds a record
  std::string message_;              // the screen's message line
};

bool RunnerSink::OnSendSP(unsigned int, int data_id, const unsigned char* data, unsigned int len,
                          bool) {
  host_.published(data_id, data, len);
  return true;
}
bool RunnerSink::OnSaveHistory(unsigned int device_id, const unsigned char* data,
                               unsigned int len) {
  host_.save_history(device_id, data, len);
  return true;
}
bool RunnerSink::OnCheckThresholdBool(unsigned int, int level, const std::string& key,
                                      const std::string& signal_id, const std::string& value,
                                      const std::string& name, bool outcome,
                                      unsigned short number) {
  host_.alarm(level, key, signal_id, value, name, outcome, number);
  return true;
}
// The host keeps no analog report or threshold lists of its own: the
// checks are logged and answered "nothing to report".
bool RunnerSink::OnCheckAOReport(unsigned int, const std::string& name, float value) {
  host_.event(events::ao_report(name, value));
  return false;
}
bool RunnerSink::OnCheckThreshold(unsigned int, const std::string& name, const std::string& text,
                                  float value, int flag) {
  host_.event(events::threshold(name, text, value, flag));
  return true;
}
bool RunnerSink::OnBatchCheckThreshold(unsigned int, const std::vector<rule_value>& rules) {
  host_.event(events::batch(rules));
  return false;
}
void RunnerSink::OnReset(unsigned int) { host_.event(events::reset()); }
void RunnerSink::OnCommand(unsigned int, unsigned char cid1, unsigned char cid2,
                           const unsigned char* data, std::size_t n) {
  host_.command(cid1, cid2, data, n);
}
void RunnerSink::OnAnswer(unsigned int, unsigned char cid1, unsigned char rtn,
                          const unsigned char* info, std::size_t n) {
  host_.answer(cid1, rtn, info, n);
}
void RunnerSink::OnTransportError(unsigned int, const std::string& kind,
                                  const std::string& detail) {
  host_.transport_error(kind, detail);
}

Host::~Host() {
  // The device's code lives in the plug-in: it goes before the library, and
  // the port before the simulated unit behind it.
  if (dev_) dev_->ClosePort();
  dev_.reset();
  controller_.reset();
  trace_.reset();
  if (sim_) sim_->stop();
  sim_.reset();
  history_.reset();
  events_.close();
  std::fflush(stdout);
}

void Host::event(const std::string& line) {
  if (!events_.is_open()) return;
  const bool ok = events_.write(line);
  if (!ok && !events_failed_) note(events_.error());
  else if (ok && events_failed_) note("events file " + events_.path() + " is written again");
  events_failed_ = !ok;
}

void Host::note(const std::string& msg) {
  if (!screen()) {
    say(msg);
    return;
  }
  message_ = clock_time_text(WallClock::now()) + "  " + msg;
  if (!isatty(STDERR_FILENO)) say(msg);
  redraw();
}

void Host::published(int data_id, const unsigned char* data, unsigned int len) {
  event(events::publish(data_id, data, len));
  // A record loaded from the cache is not written back: the cache's time
  // stays that of the round that produced it, so its age keeps counting.
  if (!opt_.cache.empty() && !loading_cache_) {
    std::string err;
    if (!save_cache(opt_.cache, data, len, opt_.id, dev_->DeviceType(), std::time(nullptr), err)) {
      if (!cache_failed_) note(err);
      cache_failed_ = true;
      event(events::error("cache", err));
    } else {
      cache_failed_ = false;
    }
  }
  status_now_.record.assign(reinterpret_cast<const char*>(data), len);
  status_now_.data_id = data_id;
  status_now_.time = now_text();
  status_now_.from_cache = loading_cache_;
  if (!loading_cache_) {
    ++rounds_;
    round_done_ = true;
    round_active_ = false;
    const Moment now = Moment::now();
    link_.round_completed(now);
    last_progress_ = now.mono;
  } else {
    link_.cache_shown();
  }
}

void Host::save_history(unsigned int device_id, const unsigned char* data, unsigned int len) {
  // The "history" event follows once the row is committed (history_news).
  if (history_) history_->submit(std::time(nullptr), device_id, data, len);
  else event(events::history(device_id, len, -1));
}

void Host::history_news() {
  if (!history_) return;
  HistoryWriter::News news = history_->take_news();
  for (const auto& o : news.outcomes)
    event(events::history(static_cast<unsigned int>(o.data_id), o.size, o.row, o.dropped));
  for (const auto& text : news.notes) {
    note(text);
    event(events::error("history", text));
  }
}

void Host::finish_history() {
  if (!history_) return;
  history_->stop();
  history_news();
  const HistoryWriter::Counts c = history_->counts();
  if (c.dropped > 0 || c.failed_writes > 0)
    note("history: " + std::to_string(c.saved) + " rows saved, " + std::to_string(c.dropped) +
        " dropped, " + std::to_string(c.failed_writes) + " failed writes retried");
  history_.reset();
}

void Host::tend_outputs() {
  history_news();
  std::string err;
  if (g_reopen) {
    g_reopen = 0;
    if (events_.is_open() && !events_.reopen()) note(events_.error());
    if (!log_.reopen(err)) note(err);
  } else if (!log_.follow(err)) {
    note(err);
  }
}

void Host::alarm(int level, const std::string& key, const std::string& signal_id,
                 const std::string& value, const std::string& name, bool outcome,
                 unsigned short number) {
  event(events::alarm(level, key, signal_id, value, name, outcome, number));
  const AlarmChange c = alarms_.update(level, key, signal_id, value, name, outcome, number);
  if (c == AlarmChange::None) return;
  AlarmNews n;
  n.change = c;
  n.state = AlarmState{AlarmId{key, signal_id, number}, level, value, name, outcome};
  n.round = loading_cache_ ? 0 : rounds_;
  n.clock = clock_time_text(WallClock::now());
  status_now_.changes.push_back(n);
  recent_.push_back(n);
  while (recent_.size() > 8) recent_.pop_front();
}

void Host::command(unsigned char cid1, unsigned char cid2, const unsigned char* data,
                   std::size_t n) {
  event(events::command(cid1, cid2, data, n));
  if (!in_control_) ++status_now_.commands;
  if (!in_control_ && !loading_cache_) round_active_ = true;
}

void Host::answer(unsigned char cid1, unsigned char rtn, const unsigned char* info,
                  std::size_t n) {
  event(events::answer(cid1, rtn, info, n));
}

void Host::transport_error(const std::string& kind, const std::string& detail) {
  event(events::error(kind, detail));
  status_now_.add_error(kind + ": " + detail);
  link_.line_error(kind + ": " + detail);
}

bool Host::redirect_stdout(std::string& err) {
  if (!redirect_driver_output(opt_.log, opt_.verbose, log_, status_fd_, err)) return false;
  StatusOut::Mode mode = StatusOut::Mode::Lines;
  if (opt_.json) mode = StatusOut::Mode::Json;
  else if (!opt_.plain && isatty(status_fd_)) mode = StatusOut::Mode::Screen;
  status_ = std::make_unique<StatusOut>(status_fd_, mode);
  return true;
}

int Host::setup() {
  std::string err;
  Json::Value config(Json::objectValue);
  if (!opt_.config.empty() && !read_config_file(opt_.config, config, err)) {
    say(err);
    return 2;
  }
  // Keys nothing reads and values read otherwise than they look: told, not
  // refused, since the device takes the configuration as it is.
  for (const std::string& w : check_config(config)) say("warning: " + opt_.config + ": " + w);
  if (!redirect_stdout(err)) {
    say(err);
    return 1;
  }
  if (!opt_.cache.empty() && !check_cache_path(opt_.cache, kRecordSize, err)) {
    say(err);
    return 1;
  }
  if (!opt_.events.empty() && !events_.open(opt_.events, err)) {
    say(err);
    return 1;
  }
  events_.set_limit(opt_.events_max_bytes);
  if (!opt_.history.empty()) {
    auto db = std::make_unique<HistoryDb>();
    if (!db->open_for_writing(opt_.history, err)) {
      say(err);
      return 1;
    }
    HistoryWriter::Settings hs;
    hs.keep_days = opt_.history_keep_days;
    history_ = std::make_unique<HistoryWriter>(std::move(db), hs);
  }
  const std::string plugin = opt_.plugin.empty() ? default_plugin_path() : opt_.plugin;
  if (!plugin_.open(plugin, err)) {
    say(err);
    return 1;
  }
  dev_ = plugin_.create(opt_.type, err);
  if (!dev_) {
    say(err);
    return 1;
  }
  // --address stands in for the configuration's "address", as text like
  // every setting the device reads.
  if (opt_.address >= 0) config["appSetting"]["address"] = std::to_string(opt_.address);
  controller_ = std::make_shared<SMDController>(&sink_);
  // The speed before the port opens; the transport also reads it for every
  // command's answer time-out.
  if (opt_.baud > 0) dev_->baud_rate = opt_.baud;
  bool init_ok;
  try {
    init_ok = dev_->Init(controller_, opt_.id, config);
  } catch (const std::exception& e) {
    say("the device failed on its configuration: " + std::string(e.what()));
    return 2;
  }
  // The driver reports success whatever its transport says of its own
  // settings; a refused address or time-out must not go unnoticed.
  std::string transport_error;
  int address = -1;
  if (const auto* t = dynamic_cast<const PMBusProtocol*>(dev_.get())) {
    transport_error = t->SettingsError();
    address = t->address;
  }
  if (!init_ok || !transport_error.empty()) {
    say("the device refused its configuration" +
        (opt_.config.empty() ? std::string() : " in " + opt_.config) +
        (transport_error.empty() ? std::string() : ": " + transport_error));
    return 2;
  }
  std::string spec = opt_.port;
  std::string sim_text;
  if (opt_.port == "sim") {
    sim_ = norvsim::Service::start_pty(opt_.scenario, err);
    if (!sim_) {
      say("cannot start the simulated unit: " + err);
      return opt_.scenario.empty() ? 1 : 2;
    }
    spec = sim_->endpoint();
    sim_text = " (built-in simulated unit, scenario " +
               (opt_.scenario.empty() ? std::string("default") : opt_.scenario) + ")";
    port_text_ = spec + sim_text;
  } else {
    port_text_ = spec;
  }
  if (!opt_.trace.empty()) {
    const int trc = trace_port(spec);
    if (trc != 0) return trc;
  } else if (!dev_->SetPortSpec(spec)) {
    say("bad port " + spec + ": " + dev_->PortError());
    return 2;
  }
  // The line and its speed; a TCP line's speed is set at the device server.
  const std::string line_text =
      spec +
      (spec.rfind("tcp:", 0) == 0 ? std::string()
                                  : " at " + std::to_string(dev_->baud_rate) + " baud") +
      sim_text;
  // Two lines, so each fits an 80-column terminal.
  status_now_.header = "smd-host  " + dev_->DeviceType() + "  data id " +
                       std::to_string(opt_.id) +
                       (address >= 0 ? "  address " + std::to_string(address) : std::string()) +
                       "\nline " + line_text;
  const auto now = std::chrono::steady_clock::now();
  last_progress_ = now;
  next_redraw_ = now;
  if (!dev_->OpenPort()) {
    // A line that is down (nothing listening yet, an adapter not plugged
    // in) may come up: wait for it as for a line lost later. A path that
    // can never be a line, or one another program holds, is refused.
    if (!port_may_come_back(spec, dev_->PortError())) {
      say("cannot open port " + spec + ": " + dev_->PortError());
      return 1;
    }
    port_lost_reported_ = true;
    next_open_ = now + std::chrono::seconds(2);
    note("cannot open port " + port_text_ + " (" + dev_->PortError() + "); retrying every 2 s");
  }
  // The screen's header says as much.
  if (!screen())
    say("polling " + dev_->DeviceType() + " (data id " + std::to_string(opt_.id) + ") on " +
        line_text);
  else
    redraw();
  return 0;
}

int Host::trace_port(const std::string& spec) {
  // The line is recorded where the device's bytes cross it: the port the
  // device is given records into the trace.
  std::string err;
  std::unique_ptr<Port> port = make_port(spec, err);
  if (!port) {
    say("bad port " + spec + ": " + err);
    return 2;
  }
  trace_ = trace::TraceRecorder::open(opt_.trace, static_cast<uint64_t>(opt_.trace_max_bytes), err);
  if (!trace_) {
    say(err);
    return 1;
  }
  trace::LineSettings line;
  if (const auto* t = dynamic_cast<const PMBusProtocol*>(dev_.get())) {
    line.address = t->address;
    line.protocol_ver = t->protocol_ver;
  }
  dev_->SetPort(std::make_unique<trace::TracePort>(std::move(port), trace_, line));
  return 0;
}

void Host::check_trace() {
  if (!trace_ || trace_failed_) return;
  const std::string err = trace_->error();
  if (err.empty()) return;
  trace_failed_ = true;
  say(err + " (the line is no longer recorded)");
  event(events::error("trace", err));
}

void Host::load_cache() {
  if (opt_.cache.empty()) return;
  CacheExpect expect;
  expect.data_id = opt_.id;
  expect.device_type = dev_->DeviceType();
  expect.now = std::time(nullptr);
  expect.max_age = opt_.cache_max_age;
  CacheContents c;
  long long size = 0;
  std::string why;
  const CacheLoad r = open_cache(opt_.cache, kRecordSize, expect, c, size, why);
  if (r == CacheLoad::Missing) return;
  if (r == CacheLoad::Refused) {
    note(why + "; starting without it");
    event(events::cache(opt_.cache, size, false, why));
    return;
  }
  loading_cache_ = true;
  bool loaded = false;
  try {
    loaded = dev_->LoadFromCache(c.image);
  } catch (const std::exception& e) {
    note("the device failed on the cached record: " + std::string(e.what()));
  }
  loading_cache_ = false;
  event(events::cache(opt_.cache, size, loaded, loaded ? "" : "refused by the device"));
  if (!loaded) {
    note("cache " + opt_.cache + " (" + std::to_string(size) +
         " bytes) was refused by the device; starting without it");
    return;
  }
  show();
}

void Host::draw(const RoundStatus& st) {
  std::string tail;
  if (!control_lines_.empty()) {
    tail += "\nControls\n";
    for (const auto& l : control_lines_) tail += "  " + l + "\n";
  }
  if (!message_.empty()) tail += "\n" + cut_to_width(message_, status_->width());
  tail += "\nCtrl-C ends the host.";
  // The last line has no line end, so a full screen does not scroll.
  int height = status_->height();
  if (height > 0) {
    const int tail_lines = static_cast<int>(std::count(tail.begin(), tail.end(), '\n')) + 1;
    height = std::max(4, height - tail_lines);
  }
  status_->screen(render_screen(st, status_->width(), height) + tail);
}

void Host::redraw() {
  if (!screen()) return;
  next_redraw_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (shown_round_) {
    RoundStatus st = last_shown_;
    st.link = link_.status(Moment::now());
    draw(st);
    return;
  }
  std::string tail;
  if (!message_.empty()) tail += "\n" + cut_to_width(message_, status_->width());
  status_->screen(status_now_.header + "\n" + link_screen_lines(link_.status(Moment::now())) +
                  (dev_ && dev_->PortIsOpen() ? "\nwaiting for the first round...\n"
                                              : "\nwaiting for the port to open...\n") +
                  tail + "\nCtrl-C ends the host.");
}

void Host::show() {
  if (!status_) return;
  status_now_.link = link_.status(Moment::now());
  status_now_.round = status_now_.from_cache ? 0 : rounds_;
  status_now_.active = alarms_.active();
  status_now_.recent.assign(recent_.begin(), recent_.end());
  switch (status_->mode()) {
    case StatusOut::Mode::Screen: draw(status_now_); break;
    case StatusOut::Mode::Lines: status_->write(render_lines(status_now_)); break;
    case StatusOut::Mode::Json: status_->write(render_status_json(status_now_)); break;
  }
  last_shown_ = status_now_;
  shown_round_ = true;
  if (screen()) next_redraw_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The next round starts from a clean slate; the record stays for a
  // redraw before it.
  RoundStatus next;
  next.header = status_now_.header;
  next.record = status_now_.record;
  next.data_id = status_now_.data_id;
  status_now_ = next;
}

void Host::run_queries() {
  for (const std::string& key : opt_.queries) {
    QueryResult q;
    q.key = key;
    try {
      q.value = dev_->Get_Value(0, key);
      q.ok = true;
      event(events::query_value(key, q.value));
    } catch (const std::exception& e) {
      q.error = e.what();
      event(events::query_error(key, q.error));
    }
    status_now_.queries.push_back(q);
  }
}

void Host::wait_idle() {
  while (!g_stop && dev_->PortIsOpen() && dev_->IsProcessing()) dev_->PumpIO(50);
}

void Host::run_controls() {
  for (const ControlRequest& c : opt_.controls) {
    if (g_stop) return;
    wait_idle();
    unsigned char out[4] = {0, 0, 0, 0};
    int out_len = 0;
    int result = -1;
    in_control_ = true;
    try {
      result = dev_->DeviceIoControl(c.code, c.input.data(), static_cast<int>(c.input.size()), out,
                                     sizeof out, out_len);
    } catch (const std::exception& e) {
      event(events::error("control", "control " + std::to_string(c.code) + ": " + e.what()));
    }
    // The unit's answer (or its time-out) ends the control before anything
    // else is sent.
    wait_idle();
    in_control_ = false;
    const long long value = static_cast<int32_t>(
        static_cast<uint32_t>(out[0]) | (static_cast<uint32_t>(out[1]) << 8) |
        (static_cast<uint32_t>(out[2]) << 16) | (static_cast<uint32_t>(out[3]) << 24));
    const std::string line = events::control(c.code, c.input, result, out_len, value);
    event(line);
    std::string text = "control " + std::to_string(c.code) + " input " +
                       (c.input.empty() ? std::string("(none)")
                                        : hex_string(reinterpret_cast<const unsigned char*>(
                                                         c.input.data()),
                                                     c.input.size())) +
                       ": result " + std::to_string(result) + ", output " +
                       (out_len == 4 ? std::to_string(value) : std::string("none"));
    if (!status_) continue;
    switch (status_->mode()) {
      case StatusOut::Mode::Screen: control_lines_.push_back(text); break;
      case StatusOut::Mode::Lines: status_->write(text + "\n"); break;
      case StatusOut::Mode::Json: status_->write(line + "\n"); break;
    }
  }
}

void Host::finish_round() {
  round_done_ = false;
  check_trace();
  run_queries();
  show();
  if (!controls_done_) {
    controls_done_ = true;
    run_controls();
    // Show the control results now rather than a round later.
    if (status_ && status_->mode() == StatusOut::Mode::Screen && !control_lines_.empty())
      draw(last_shown_);
  }
}

void Host::keep_port_open() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_open_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  next_open_ = now + std::chrono::seconds(2);
  if (!port_lost_reported_) {
    note("port " + port_text_ + " lost (" + dev_->PortError() + "); reopening every 2 s");
    port_lost_reported_ = true;
  }
  if (dev_->OpenPort()) {
    note("port " + port_text_ + " open");
    port_lost_reported_ = false;
  }
}

void Host::check_round_end() {
  if (!round_active_ || (dev_->PortIsOpen() && dev_->IsProcessing())) return;
  // The device is idle, the round's commands went out and no record came:
  // the round failed. The device would start the next one at once; a unit
  // that always refuses one group would get the first commands of a round
  // as fast as it answers them.
  round_active_ = false;
  const std::string why = status_now_.errors.empty() ? std::string() : status_now_.errors.back();
  link_.round_failed(Moment::now(), why);
  retry_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.retry_interval);
}

void Host::update_link() {
  const Moment now = Moment::now();
  link_.timeouts(now, dev_->ConsecutiveTimeouts(), dev_->IsStalled());
  const LinkStatus st = link_.status(now);
  if (st.state == link_told_.state && st.stale == link_told_.stale) return;
  const std::string msg =
      link_change_message(link_told_, st, static_cast<int>(opt_.retry_interval));
  const LinkStatus before = link_told_;
  link_told_ = st;
  const std::string line = events::link(link_json(st));
  event(line);
  if (status_ && status_->mode() == StatusOut::Mode::Json) status_->write(line + "\n");
  // Line mode tells what is news: trouble, values gone stale and the way
  // back; not the first round, nor a cached record (its line says "cached").
  const auto troubled = [](const LinkStatus& l) {
    return (l.stale && l.has_last_good) || l.state == LinkState::Stalled ||
           l.state == LinkState::Failing;
  };
  if (status_ && status_->mode() == StatusOut::Mode::Lines && (troubled(before) || troubled(st)))
    status_->write(link_line(st) + "\n");
  if (!msg.empty()) note(msg);
  else redraw();
}

void Host::loop() {
  while (!g_stop && !(status_ && status_->broken())) {
    notify_watchdog();
    tend_outputs();
    const auto now = std::chrono::steady_clock::now();
    if (opt_.timeout > 0 && now - last_progress_ >= std::chrono::seconds(opt_.timeout)) {
      gave_up_ = true;
      return;
    }
    if (screen() && now >= next_redraw_) redraw();
    if (!dev_->PortIsOpen()) {
      check_round_end();
      update_link();
      keep_port_open();
      continue;
    }
    if (!dev_->IsProcessing()) {
      check_round_end();
      // The device starts a round when it is idle and its own pacing allows.
      if (now >= retry_at_) dev_->RefreshStatus();
    }
    dev_->PumpIO(50);
    check_round_end();
    update_link();
    if (round_done_) {
      finish_round();
      if (opt_.rounds > 0 && rounds_ >= opt_.rounds) return;
    }
  }
}

int Host::run() {
  install_signals();
  const int rc = setup();
  if (rc != 0) return rc;
  notify_status(status_now_.header);
  notify_ready();
  try {
    load_cache();
    loop();
  } catch (const std::exception& e) {
    notify_stopping();
    say("the device failed: " + std::string(e.what()));
    finish_history();
    return 1;
  }
  notify_stopping();
  finish_history();
  // The screen's last line has no line end: leave the shell a fresh line.
  if (screen()) status_->write("\n");
  const std::string done = std::to_string(rounds_) +
                           (opt_.rounds > 0 ? " of " + std::to_string(opt_.rounds) : std::string()) +
                           " round(s)";
  if (gave_up_) {
    const LinkStatus st = link_.status(Moment::now());
    std::string state = std::string("unit ") + link_state_name(st.state);
    if (st.state == LinkState::Stalled)
      state += ", " + std::to_string(st.timeouts_in_row) + " time-outs in a row";
    if (st.state == LinkState::Failing)
      state += ", " + std::to_string(st.failed_rounds_in_row) + " rounds failed in a row";
    if (!st.last_error.empty()) state += "; last: " + st.last_error;
    if (!dev_->PortIsOpen()) state = "port " + port_text_ + " not open: " + dev_->PortError();
    say("gave up: no round completed within " + std::to_string(opt_.timeout) + " s (" + done +
        "; " + state + ")");
    return 3;
  }
  if (g_stop) {
    say("stopped after " + done);
    if (opt_.rounds > 0 && rounds_ < opt_.rounds) return 4;
  }
  return 0;
}

}  // namespace

int run_host(const RunnerOptions& opt) {
  g_stop = 0;
  Host h(opt);
  return h.run();
}

}  // namespace runner
