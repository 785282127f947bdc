// The run of a site and its loop: the site is loaded (from the site file, or
// from a single-device run's options) and built, its lines start on one
// event loop, and after each turn of the loop the devices something happened
// to are looked at: a round that ended without its record, link changes,
// completed rounds with their queries, the health and state published, the
// controls that may go, --timeout; SIGHUP reads the site file again. The
// parts: site_builder (plug-ins, devices, lines), device_slot (what a
// device reports), control_runner, state_publisher, local_outputs (view,
// events, history), exit_policy, signals, and the run's form (run_form.h).
#include "site/site_host.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/json_out.h"
#include "common/log_text.h"
#include "host/event_loop.h"
#include "host/line.h"
#include "site/built_site.h"
#include "site/console/host_view.h"
#include "site/control_runner.h"
#include "site/exit_policy.h"
#include "site/local_outputs.h"
#include "site/run_form.h"
#include "site/service_notify.h"
#include "site/signals.h"
#include "site/single_run.h"
#include "site/site_builder.h"
#include "site/state_publisher.h"
#include "site/storage/event_log.h"

namespace site {

namespace {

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

// The devices of the site read again that are the running ones take over
// their state: a reload changes nothing for them.
void carry_over(const Site& running, Site& next) {
  const auto line_of = [](const Site& s, const Line* l) -> const LineConfig* {
    for (const auto& ls : s.lines)
      if (ls->line.get() == l) return &ls->cfg;
    return nullptr;
  };
  for (auto& n : next.devices) {
    const LineConfig* nl = line_of(next, n->line);
    for (auto& r : running.devices) {
      if (r->cfg.name != n->cfg.name) continue;
      const LineConfig* rl = line_of(running, r->line);
      if (nl && rl && same_device(*r, *rl, *n, *nl)) carry_state(*r, *n);
      break;
    }
  }
}

class SiteHost {
 public:
  // form: the run's form, a site file's or a single-device run's.
  SiteHost(const site::HostOptions& o, const RunForm& form, HealthBoard* board,
           const SiteOutputs* outputs)
      : opt_(o),
        form_(form),
        out_(o),
        builder_(o, form, out_),
        publisher_(board),
        controls_(out_),
        exit_(o, form),
        outputs_(outputs) {}
  ~SiteHost();
  int run();

 private:
  void start(Site& s);
  void stop_site();
  // Stops the running site for next, which takes over the state of the
  // devices that did not change.
  void stop_site_for(Site& next);
  void reload();
  // Kept out of line: the benchmarks count a turn's instructions by this
  // name (callgrind --toggle-collect, BENCHMARKS.md).
  __attribute__((noinline)) void after_turn();
  void finish_round(DeviceSlot& s);
  void update_link(DeviceSlot& s, Mono::time_point now);
  void run_queries(DeviceSlot& s);
  bool start_outputs(const SiteConfig& cfg, std::string& err);
  void stop_outputs();

  const site::HostOptions& opt_;
  const RunForm& form_;
  EventLoop loop_;
  LocalOutputs out_;
  SiteBuilder builder_;
  std::unique_ptr<Site> site_;
  Mono::time_point next_sweep_{};
  StatePublisher publisher_;
  ControlRunner controls_;
  ExitPolicy exit_;
  // Set when the site cannot start (a single device's port that can never
  // open): the reason and the exit status.
  std::string fatal_;
  int fatal_rc_ = 0;
  const SiteOutputs* outputs_ = nullptr;
  bool outputs_running_ = false;
  std::vector<DeviceSlot*> looked_at_;
};

SiteHost::~SiteHost() {
  controls_.desk().close();
  stop_outputs();
  publisher_.close();
  stop_site();
  out_.finish_history();
  forget_signal_loop();
}

void SiteHost::start(Site& s) {
  const auto now = Mono::now();
  for (auto& d : s.devices) {
    d->last_progress = now;
    out_.name_rows(d->cfg.data_id, d->tag);
  }
  publisher_.reset(s);
  for (auto& ls : s.lines) {
    LineSlot* l = ls.get();
    std::vector<DeviceSlot*> on_line;
    for (auto& d : s.devices)
      if (d->line == l->line.get()) on_line.push_back(d.get());
    const std::string reopen = std::to_string(l->cfg.reopen_interval);
    if (form_.opens_lines_at_start() && !l->line->Open()) {
      // A single device's port that is down (nothing listening yet, an
      // adapter not plugged in) may come up: it is waited for as for a port
      // lost later. A path that can never be a line, or one another program
      // holds, is refused.
      if (!port_may_come_back(l->port_text, l->line->Error())) {
        fatal_ = "cannot open " + l->label + ": " + l->line->Error();
        fatal_rc_ = 1;
      } else {
        out_.note(nullptr, "cannot open " + l->label + " (" + l->line->Error() +
                               "); retrying every " + reopen + " s");
        l->open_failed_told = true;
      }
    }
    LocalOutputs* out = &out_;
    l->line->SetHooks(
        {[out, l, on_line] {
           if (l->lost_told || l->open_failed_told) out->note(nullptr, l->label + " open");
           // Every reopening after a loss is an event (the first opening is not).
           if (l->losses > 0 && site::events::worth_writing(++l->reopenings))
             out->site_event(site::events::line(l->label, true, l->reopenings, ""));
           l->lost_told = l->open_failed_told = false;
           for (DeviceSlot* d : on_line) d->dirty = true;
         },
         [out, l, on_line, reopen](const std::string& what) {
           if (!l->lost_told)
             out->note(nullptr, l->label + " lost (" + what + "); reopening every " + reopen + " s");
           l->lost_told = true;
           if (site::events::worth_writing(++l->losses))
             out->site_event(site::events::line(l->label, false, l->losses, what));
           for (DeviceSlot* d : on_line) {
             d->dirty = true;
             d->health.line_lost();
             d->link.line_error(transport_error_text(TransportErrorKind::Port, what));
           }
         },
         [out, l, reopen](const std::string& what) {
           if (!l->open_failed_told && !l->lost_told)
             out->note(nullptr, "cannot open " + l->label + " (" + what + "); retrying every " +
                                    reopen + " s");
           l->open_failed_told = true;
         }});
    for (DeviceSlot* d : on_line) l->line->AddDevice(d->dev.get());
    loop_.AddLine(l->line.get());
  }
  if (!fatal_.empty()) return;
  if (HostView* view = out_.view()) view->started(s.cfg.name, s.lines.size(), shown_devices(&s));
  for (auto& d : s.devices)
    if (!d->carried) load_from_cache(*d, s.cfg.cache_max_age);
}


void SiteHost::stop_site_for(Site& next) {
  // The running devices' controls end first, so what is carried over is
  // the state after them.
  if (!site_) return;
  for (auto& d : site_->devices)
    if (d->control) controls_.end(*d, true);
  carry_over(*site_, next);
  stop_site();
}

void SiteHost::stop_site() {
  if (!site_) return;
  for (auto& d : site_->devices)
    if (d->control) controls_.end(*d, true);
  for (auto& ls : site_->lines) loop_.RemoveLine(ls->line.get());
  out_.history_news();
  site_.reset();
}

void SiteHost::reload() {
  reload_taken();
  // The events file and the log are opened afresh too (after rotation).
  out_.reopen();
  if (!form_.has_site_file()) return;
  std::string err;
  SiteConfig cfg;
  if (!form_.load(cfg, err)) {
    norv::say("SIGHUP: " + err + "; the running site goes on");
    out_.site_event(site_refused_event(opt_.site, err));
    return;
  }
  // The new site is built whole before the running one is given up, so a
  // site that cannot be built leaves the running one alone. Building opens
  // no line: the new lines open once the old ones are closed.
  std::unique_ptr<Site> next;
  if (builder_.build(cfg, next, err) != 0) {
    norv::say("SIGHUP: " + err + "; the running site goes on");
    out_.site_event(site_refused_event(opt_.site, err));
    return;
  }
  const bool outputs_change =
      outputs_ && outputs_->changed && outputs_->changed(site_->cfg, next->cfg);
  if (outputs_change) {
    // The askers of controls are answered first: the servers they wait in
    // are stopped on this thread, which is the one that would end them.
    controls_.desk().close();
    stop_outputs();
  }
  stop_site_for(*next);
  site_ = std::move(next);
  norv::say("SIGHUP: site file " + opt_.site + " read again");
  site::notify_status(form_.service_status(*site_));
  out_.site_event(site_loaded_event(opt_.site, site_->devices.size()));
  start(*site_);
  publisher_.site_news("reloaded");
  if (outputs_change && !start_outputs(site_->cfg, err))
    norv::say("SIGHUP: " + err + "; the site goes on without its outputs");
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
  out_.event(s, line);
  if (HostView* view = out_.view()) view->link_changed(s.index, s.cfg.name, before, st, msg, line);
}

void SiteHost::run_queries(DeviceSlot& s) {
  for (const std::string& key : opt_.queries) {
    site::QueryResult q;
    q.key = key;
    try {
      q.value = s.dev->Get_Value(0, key);
      q.ok = true;
      out_.event(s, site::events::query_value(key, q.value));
    } catch (const std::exception& e) {
      q.error = e.what();
      out_.event(s, site::events::query_error(key, q.error));
    }
    s.status.queries.push_back(q);
  }
}

void SiteHost::finish_round(DeviceSlot& s) {
  s.round_done = false;
  builder_.trace().check();
  run_queries(s);
  s.status.round = s.rounds;
  s.status.link = s.link.status(site::Moment::now());
  s.status.active = s.alarms.active();
  if (HostView* view = out_.view()) view->round(s.index, s.cfg.name, s.status, s.health.health());
  // The next round starts from a clean slate (cleared in place, so its
  // storage is kept); the record stays.
  s.status.clear_round();
  if (!s.cli_queued) controls_.queue_cli(s);
}

void SiteHost::after_turn() {
  const auto now = Mono::now();
  // A device is looked at when something happened to it; every device once
  // a second (ages and staleness move with time alone) and when --timeout
  // may have run out. A wake-up for bytes on one line costs the others
  // nothing.
  bool full = now >= next_sweep_;
  if (full) next_sweep_ = now + std::chrono::seconds(1);
  if (opt_.timeout > 0 && now >= exit_.next_give_up(site_.get())) full = true;
  bool any = false;
  looked_at_.clear();
  for (auto& dp : site_->devices) {
    DeviceSlot& s = *dp;
    if (!s.dirty && !full) continue;
    s.dirty = false;
    any = true;
    looked_at_.push_back(&s);
    const bool idle = !s.dev->IsProcessing();
    if (s.control && idle) controls_.end(s, false);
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
    exit_.look(s, now);
  }
  HostView* view = out_.view();
  if (full && view && view->wants_ticks()) view->tick(shown_devices(site_.get()));
  // The health of every device looked at in this turn, in one go (the
  // others have not changed).
  if (any) publisher_.publish(looked_at_);
  if (controls_.has_waiting()) controls_.run(*site_);
  out_.history_news();
}

bool SiteHost::start_outputs(const SiteConfig& cfg, std::string& err) {
  if (!outputs_ || !outputs_->start) return true;
  controls_.desk().reopen();
  // The outputs read the history the host writes, --history included.
  SiteConfig out_cfg = cfg;
  if (!opt_.history.empty()) out_cfg.history = opt_.history;
  const SiteOutputs::Note tell = [this](const std::string& msg) { out_.note(nullptr, msg); };
  if (!outputs_->start(out_cfg, publisher_.state(), controls_.desk(), tell, err)) return false;
  outputs_running_ = true;
  return true;
}

void SiteHost::stop_outputs() {
  if (!outputs_running_) return;
  outputs_running_ = false;
  if (outputs_->stop) outputs_->stop();
}

int SiteHost::run() {
  if (!loop_.ok()) {
    norv::say("cannot set up the event loop: " + loop_.error());
    return 1;
  }
  install_signals(loop_);
  std::string err;
  SiteConfig cfg;
  if (!form_.load(cfg, err)) {
    norv::say(err);
    return 2;
  }
  if (!out_.redirect_stdout(form_, err) || !out_.open_sim_log(err)) {
    norv::say(err);
    return 1;
  }
  // The site is built before its events file and history are opened, so
  // a site that cannot be built leaves no file behind.
  std::unique_ptr<Site> s;
  const int rc = builder_.build(cfg, s, err);
  if (rc != 0) {
    norv::say(err);
    return rc;
  }
  if (!out_.open(cfg, err)) {
    norv::say(err);
    return 1;
  }
  site_ = std::move(s);
  if (form_.has_site_file()) out_.site_event(site_loaded_event(opt_.site, site_->devices.size()));
  start(*site_);
  if (!fatal_.empty()) {
    norv::say(fatal_);
    return fatal_rc_;
  }
  controls_.desk().set_waker([this] { loop_.Wake(); });
  if (!start_outputs(site_->cfg, err)) {
    norv::say(err);
    return 1;
  }
  publisher_.site_news("loaded");
  site::notify_status(form_.service_status(*site_));
  site::notify_ready();
  HostView& view = *out_.view();
  try {
    while (!stop_asked() && !view.broken()) {
      if (reload_asked()) reload();
      if (!site_) break;
      // The wait is bounded by the lines' own moments and the first moment
      // --timeout can run out. The history writer's news are taken after
      // every wait; a site wakes at least at each second its devices' gates
      // move, so they are not held long. A screen is redrawn every second.
      Mono::time_point until = exit_.next_give_up(site_.get());
      if (watchdog_half().count() > 0) until = std::min(until, Mono::now() + watchdog_half());
      if (view.wants_ticks()) until = std::min(until, next_sweep_);
      loop_.RunOnce(until);
      site::notify_watchdog();
      after_turn();
      if (exit_.all_done(site_.get())) break;
      out_.log_follow();
    }
  } catch (const std::exception& e) {
    site::notify_stopping();
    norv::say(form_.device_failed(e.what()));
    stop_site();
    out_.finish_history();
    return 1;
  }
  site::notify_stopping();
  controls_.desk().close();
  stop_outputs();
  publisher_.close();
  const long long least = ExitPolicy::least_rounds(site_.get());
  if (!stop_asked()) exit_.settle(site_.get());
  stop_site();
  out_.finish_history();
  view.end();
  return exit_.finish(least, stop_asked());
}

}  // namespace

int run_site(const site::HostOptions& opt, HealthBoard* board, const SiteOutputs* outputs) {
  reset_signals();
  if (!opt.site.empty()) {
    const std::unique_ptr<RunForm> form = site_file_form(opt);
    SiteHost h(opt, *form, board, outputs);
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
  const std::unique_ptr<RunForm> form = single_device_form(opt, std::move(single));
  SiteHost h(opt, *form, board, outputs);
  return h.run();
}

}  // namespace site
