#include "tools/runner/host_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include "sim/sim_service.h"
#include "tools/runner/alarm_tracker.h"
#include "tools/runner/cache_file.h"
#include "tools/runner/event_log.h"
#include "tools/runner/history_db.h"
#include "tools/runner/json_out.h"
#include "tools/runner/plugin_loader.h"
#include "tools/runner/record_fields.h"
#include "tools/runner/status_view.h"

namespace runner {

// ---------------------------------------------------------------- config

bool parse_config_text(const std::string& text, const std::string& origin, Json::Value& out,
                       std::string& err) {
  Json::CharReaderBuilder b;
  b["collectComments"] = false;
  b["failIfExtra"] = true;
  b["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value v;
  std::string errs;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &v, &errs);
  } catch (const Json::Exception& e) {
    // The reader throws instead of reporting for nesting beyond its limit.
    errs = e.what();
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

extern "C" void on_stop_signal(int) { g_stop = 1; }

void install_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait is cut short
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  // A closed TCP peer or a closed status pipe must show as an error, not
  // end the process.
  sigaction(SIGPIPE, &ign, nullptr);
}

void say(const std::string& msg) { std::fprintf(stderr, "smd-host: %s\n", msg.c_str()); }

std::string now_text() { return local_time_text(std::time(nullptr)); }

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
  explicit Host(const RunnerOptions& o) : opt_(o), sink_(*this) {}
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
  void watch_stall();
  void loop();
  void finish_round();
  void run_queries();
  void run_controls();
  void wait_idle();
  void show();
  void draw(const RoundStatus& st);
  void keep_port_open();

  const RunnerOptions& opt_;
  RunnerSink sink_;
  std::unique_ptr<StatusOut> status_;
  int status_fd_ = -1;
  EventLog events_;
  HistoryDb history_;
  PluginLibrary plugin_;
  std::shared_ptr<SMDController> controller_;
  DevicePtr dev_;
  std::unique_ptr<norvsim::Service> sim_;
  std::string port_text_;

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
  bool history_failed_ = false;
  bool cache_failed_ = false;
  bool stall_reported_ = false;
  bool events_failed_ = false;
  std::chrono::steady_clock::time_point next_open_{};
  bool port_lost_reported_ = false;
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
  if (sim_) sim_->stop();
  sim_.reset();
  history_.close();
  events_.close();
  std::fflush(stdout);
}

void Host::event(const std::string& line) {
  if (!events_.is_open()) return;
  if (!events_.write(line) && !events_failed_) {
    events_failed_ = true;
    say(events_.error());
  }
}

void Host::published(int data_id, const unsigned char* data, unsigned int len) {
  event(events::publish(data_id, data, len));
  if (!opt_.cache.empty()) {
    std::string err;
    if (!write_file_atomic(opt_.cache, data, len, err)) {
      if (!cache_failed_) say(err);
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
  }
}

void Host::save_history(unsigned int device_id, const unsigned char* data, unsigned int len) {
  long long row = -1;
  if (history_.is_open()) {
    row = history_.add(std::time(nullptr), device_id, data, len);
    if (row < 0) {
      if (!history_failed_) say(history_.error());
      history_failed_ = true;
      event(events::error("history", history_.error()));
    } else {
      history_failed_ = false;
    }
  }
  event(events::history(device_id, len, row));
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
  status_now_.changes.push_back(n);
  recent_.push_back(n);
  while (recent_.size() > 8) recent_.pop_front();
}

void Host::command(unsigned char cid1, unsigned char cid2, const unsigned char* data,
                   std::size_t n) {
  event(events::command(cid1, cid2, data, n));
  if (!in_control_) ++status_now_.commands;
}

void Host::answer(unsigned char cid1, unsigned char rtn, const unsigned char* info,
                  std::size_t n) {
  event(events::answer(cid1, rtn, info, n));
}

void Host::transport_error(const std::string& kind, const std::string& detail) {
  event(events::error(kind, detail));
  status_now_.errors.push_back(kind + ": " + detail);
}

bool Host::redirect_stdout(std::string& err) {
  std::fflush(stdout);
  status_fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (status_fd_ < 0) {
    err = std::string("cannot keep standard output: ") + std::strerror(errno);
    return false;
  }
  int target;
  if (opt_.verbose) {
    target = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  } else if (!opt_.log.empty()) {
    target = ::open(opt_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (target < 0) {
      err = "cannot open log " + opt_.log + ": " + std::strerror(errno);
      return false;
    }
  } else {
    target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  if (target < 0 || dup2(target, STDOUT_FILENO) < 0) {
    err = std::string("cannot redirect the driver's output: ") + std::strerror(errno);
    if (target >= 0) ::close(target);
    return false;
  }
  ::close(target);
  // Diagnostic lines reach the log as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  if (!opt_.history.empty() && !history_.open_for_writing(opt_.history, err)) {
    say(err);
    return 1;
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
  controller_ = std::make_shared<SMDController>(&sink_);
  // The speed comes first: the transport derives its answer time-out from it.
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
  if (const auto* t = dynamic_cast<const PMBusProtocol*>(dev_.get()))
    transport_error = t->SettingsError();
  if (!init_ok || !transport_error.empty()) {
    say("the device refused its configuration" +
        (opt_.config.empty() ? std::string() : " in " + opt_.config) +
        (transport_error.empty() ? std::string() : ": " + transport_error));
    return 2;
  }
  std::string spec = opt_.port;
  if (opt_.port == "sim") {
    sim_ = norvsim::Service::start_pty(opt_.scenario, err);
    if (!sim_) {
      say("cannot start the simulated unit: " + err);
      return opt_.scenario.empty() ? 1 : 2;
    }
    spec = sim_->endpoint();
    port_text_ = spec + " (built-in simulated unit, scenario " +
                 (opt_.scenario.empty() ? std::string("default") : opt_.scenario) + ")";
  } else {
    port_text_ = spec;
  }
  if (!dev_->SetPortSpec(spec)) {
    say("bad port " + spec + ": " + dev_->PortError());
    return 2;
  }
  if (!dev_->OpenPort()) {
    say("cannot open port " + spec + ": " + dev_->PortError());
    return 1;
  }
  status_now_.header = "smd-host  " + dev_->DeviceType() + " (data id " +
                       std::to_string(opt_.id) + ")  on " + port_text_;
  say("polling " + dev_->DeviceType() + " (data id " + std::to_string(opt_.id) + ") on " +
      port_text_);
  if (status_->mode() == StatusOut::Mode::Screen)
    status_->screen(status_now_.header + "\n\nwaiting for the first round...\n");
  return 0;
}

void Host::load_cache() {
  if (opt_.cache.empty()) return;
  std::string bytes, err;
  long long size = 0;
  const CacheRead r = read_cache_file(opt_.cache, kRecordSize, bytes, size, err);
  if (r == CacheRead::Missing) return;
  if (r == CacheRead::Failed) {
    say(err + " (starting without it)");
    event(events::error("cache", err));
    return;
  }
  loading_cache_ = true;
  bool loaded = false;
  try {
    loaded = dev_->LoadFromCache(bytes);
  } catch (const std::exception& e) {
    say("the device failed on the cached record: " + std::string(e.what()));
  }
  loading_cache_ = false;
  event(events::cache(opt_.cache, size, loaded));
  if (!loaded) {
    say("cache " + opt_.cache + " (" + std::to_string(size) +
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
  tail += "\nCtrl-C ends the host.";
  // The last line has no line end, so a full screen does not scroll.
  int height = status_->height();
  if (height > 0) {
    const int tail_lines = static_cast<int>(std::count(tail.begin(), tail.end(), '\n')) + 1;
    height = std::max(4, height - tail_lines);
  }
  status_->screen(render_screen(st, status_->width(), height) + tail);
}

void Host::show() {
  if (!status_) return;
  status_now_.round = status_now_.from_cache ? 0 : rounds_;
  status_now_.active = alarms_.active();
  status_now_.recent.assign(recent_.begin(), recent_.end());
  switch (status_->mode()) {
    case StatusOut::Mode::Screen: draw(status_now_); break;
    case StatusOut::Mode::Lines: status_->write(render_lines(status_now_)); break;
    case StatusOut::Mode::Json: status_->write(render_status_json(status_now_)); break;
  }
  last_shown_ = status_now_;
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
    say("port " + port_text_ + " lost (" + dev_->PortError() + "); reopening every 2 s");
    port_lost_reported_ = true;
  }
  if (dev_->OpenPort()) {
    say("port " + port_text_ + " open again");
    port_lost_reported_ = false;
  }
}

void Host::watch_stall() {
  // A unit that stopped answering (or never did) shows nowhere else: a line
  // when the answers stop, and one when they come back.
  const bool stalled = dev_->IsStalled();
  if (stalled && !stall_reported_) {
    const std::string last = status_now_.errors.empty() ? "" : " (last: " + status_now_.errors.back() + ")";
    say("no answer from the unit: " + std::to_string(dev_->ConsecutiveTimeouts()) +
        " time-outs in a row" + last);
    if (status_ && status_->mode() == StatusOut::Mode::Screen && rounds_ == 0)
      status_->screen(status_now_.header + "\n\nno answer from the unit yet (" +
                      std::to_string(dev_->ConsecutiveTimeouts()) + " time-outs)...\n");
  } else if (!stalled && stall_reported_) {
    say("the unit answers again");
  }
  stall_reported_ = stalled;
}

void Host::loop() {
  while (!g_stop && !(status_ && status_->broken())) {
    if (!dev_->PortIsOpen()) {
      keep_port_open();
      continue;
    }
    dev_->RefreshStatus();
    dev_->PumpIO(50);
    watch_stall();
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
  try {
    load_cache();
    loop();
  } catch (const std::exception& e) {
    say("the device failed: " + std::string(e.what()));
    return 1;
  }
  // The screen's last line has no line end: leave the shell a fresh line.
  if (status_ && status_->mode() == StatusOut::Mode::Screen) status_->write("\n");
  if (g_stop) say("stopped after " + std::to_string(rounds_) + " round(s)");
  return 0;
}

}  // namespace

int run_host(const RunnerOptions& opt) {
  g_stop = 0;
  Host h(opt);
  return h.run();
}

}  // namespace runner
