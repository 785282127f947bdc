#include "site/local_outputs.h"

#include "site/console/site_view.h"
#include "site/console/status_out.h"
#include "site/device_slot.h"
#include "site/run_form.h"
#include "site/sim_log_file.h"
#include "site/storage/history_db.h"

namespace site {

LocalOutputs::~LocalOutputs() {
  finish_history();
  events_.close();
}

bool LocalOutputs::redirect_stdout(const RunForm& form, std::string& err) {
  // The devices' own diagnostics: to the log, to standard error with
  // --verbose, or nowhere.
  if (!site::redirect_driver_output(opt_.log, opt_.verbose, log_, status_fd_, err)) return false;
  const site::StatusOut::Mode mode = site::status_mode(status_fd_, opt_.json, opt_.plain);
  view_ = form.make_view(status_fd_, mode);
  return true;
}

bool LocalOutputs::open_sim_log(std::string& err) {
  if (opt_.sim_log.empty()) return true;
  sim_log_ = std::make_shared<SimLogFile>();
  return sim_log_->open(opt_.sim_log, err);
}

bool LocalOutputs::open(const SiteConfig& cfg, std::string& err) {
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

void LocalOutputs::reopen() {
  if (events_.is_open() && !events_.reopen()) note(nullptr, events_.error());
  std::string err;
  if (!log_.reopen(err)) note(nullptr, err);
}

void LocalOutputs::event(const DeviceSlot& s, const std::string& line) {
  // A single device's events are as a single-device run has always written
  // them: its slot has no tag.
  if (s.tag.empty()) {
    site_event(line);
    return;
  }
  // Made in a buffer that keeps its storage: a quiet round costs no
  // allocation here.
  with_device(line, s.tag, device_line_);
  site_event(device_line_);
}

void LocalOutputs::note(const DeviceSlot* s, const std::string& msg) {
  const std::string device = s ? s->tag : std::string();
  if (view_) view_->note(device, msg);
  else norv::say(device.empty() ? msg : device + ": " + msg);
}

void LocalOutputs::site_event(const std::string& line) {
  if (!events_.is_open()) return;
  const bool ok = events_.write(line);
  if (!ok && !events_failed_) note(nullptr, events_.error());
  else if (ok && events_failed_) note(nullptr, "events file " + events_.path() + " is written again");
  events_failed_ = !ok;
}

void LocalOutputs::tell_history_news() {
  site::HistoryWriter::News news = history_->take_news();
  for (const auto& o : news.outcomes) {
    std::string line =
        site::events::history(static_cast<unsigned int>(o.data_id), o.size, o.row, o.dropped);
    // The row's device by its data id (also once the site is stopped or
    // replaced: rows are committed after their device may be gone).
    const auto it = names_by_id_.find(o.data_id);
    if (it != names_by_id_.end() && !it->second.empty()) line = with_device(line, it->second);
    site_event(line);
  }
  for (const auto& text : news.notes) {
    note(nullptr, text);
    site_event(site::events::error("history", text));
  }
}

void LocalOutputs::finish_history() {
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

}  // namespace site
