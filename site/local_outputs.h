#pragma once
// What the site host writes where it runs: the view (status lines, JSON or
// a screen, and the messages for the person at the host), the events file,
// the history database, the simulated lines' log and the log the devices'
// own diagnostics go to. Every part of the host writes through it.
#include <map>
#include <memory>
#include <string>

#include "common/log_text.h"
#include "site/config/options.h"
#include "site/config/site_file.h"
#include "site/console/host_view.h"
#include "site/storage/event_log.h"
#include "site/storage/history_writer.h"
#include "site/storage/log_file.h"

namespace site {

struct DeviceSlot;
class RunForm;
class SimLogFile;

class LocalOutputs {
 public:
  explicit LocalOutputs(const site::HostOptions& o) : opt_(o) {}
  ~LocalOutputs();

  // The devices' own diagnostics: to the log, to standard error with
  // --verbose, or nowhere; the host's status to the form's view.
  bool redirect_stdout(const RunForm& form, std::string& err);
  // The simulated lines' log, the events file and the history database.
  // The simulated units' log (--sim-log), which the site's simulated
  // lines are built with.
  bool open_sim_log(std::string& err);
  bool open(const SiteConfig& cfg, std::string& err);
  // After SIGHUP: the events file and the log opened afresh (after rotation).
  void reopen();
  // The log opened again when it was moved or deleted.
  void log_follow() {
    std::string err;
    if (!log_.follow(err)) norv::say(err);
  }

  // The view; set from redirect_stdout on.
  HostView* view() const { return view_.get(); }

  // A device event: with the device's tag in it, unless it has none.
  void event(const DeviceSlot& s, const std::string& line);
  // An event of the site (or one made whole already).
  void site_event(const std::string& line);
  // A message for the person at the host, of a device or (null) the site.
  void note(const DeviceSlot* s, const std::string& msg);
  // Whether events are written: their lines are only made when they are,
  // in event_text (kept, like the line with the device in it, so a quiet
  // round's events cost no allocation once warm).
  bool events_on() const { return events_.is_open(); }
  std::string& event_text() { return event_text_; }

  // The history writer, or null without --history or "history".
  site::HistoryWriter* history() const { return history_.get(); }
  // The device whose rows carry data_id, by its tag (empty: none named).
  void name_rows(long long data_id, const std::string& tag) { names_by_id_[data_id] = tag; }
  // The history writer's news, told as events and messages.
  void history_news() {
    if (history_) tell_history_news();
  }
  // Stops the history writer once its rows are written, and tells what was lost.
  void finish_history();

  const std::shared_ptr<SimLogFile>& sim_log() const { return sim_log_; }

 private:
  void tell_history_news();

  const site::HostOptions& opt_;
  site::EventLog events_;
  bool events_failed_ = false;
  std::unique_ptr<site::HistoryWriter> history_;
  std::shared_ptr<SimLogFile> sim_log_;
  std::map<long long, std::string> names_by_id_;  // for history news
  site::LogFile log_;
  int status_fd_ = -1;
  std::unique_ptr<HostView> view_;
  std::string event_text_, device_line_;  // an event line, and with the device
};

}  // namespace site
