#include "site/control_runner.h"

#include <algorithm>
#include <stdexcept>

#include "common/json_out.h"
#include "host/line.h"
#include "site/built_site.h"
#include "site/local_outputs.h"
#include "site/storage/event_log.h"

namespace site {

namespace {

// Who a control given on the command line comes from.
constexpr const char* kCommandLine = "command line";

}  // namespace

void ControlRunner::end(DeviceSlot& s, bool stopped) {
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
  // The command line's controls (a single device's) are written as the
  // single-device run always wrote them.
  out_.event(s, cli ? plain : line);
  if (cli) {
    const std::string text =
        "control " + std::to_string(job->ask.code) + " input " +
        (job->ask.input.empty()
             ? std::string("(none)")
             : norv::hex_string(reinterpret_cast<const unsigned char*>(job->ask.input.data()),
                                  job->ask.input.size())) +
        ": result " + std::to_string(o.result) + ", output " +
        (o.has_output ? std::to_string(o.output) : std::string("none"));
    if (HostView* view = out_.view()) view->control(s.index, s.cfg.name, text, plain);
    if (s.cli_pending > 0 && --s.cli_pending == 0) s.line->HoldDevice(s.dev.get(), Mono::now());
  } else {
    out_.note(&s, "control " + std::to_string(job->ask.code) + " from " + job->ask.origin + ": " +
                      (stopped ? std::string("stopped")
                               : "result " + std::to_string(o.result) +
                                     (o.acknowledged ? ", acknowledged by the unit" : ", not acknowledged")));
  }
  desk_.finish(job);
}

void ControlRunner::run(Site& site) {
  std::deque<ControlDesk::JobPtr> jobs = desk_.take_waiting();
  std::deque<ControlDesk::JobPtr> later;
  std::vector<const Line*> busy;
  for (auto& d : site.devices)
    if (d->control) busy.push_back(d->line);
  for (ControlDesk::JobPtr& job : jobs) {
    DeviceSlot* s = nullptr;
    for (auto& d : site.devices)
      if (d->cfg.name == job->ask.device) s = d.get();
    if (!s) {
      job->outcome.status = ControlStatus::UnknownDevice;
      job->outcome.error = "no device " + job->ask.device + " in site " + site.cfg.name;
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
      end(*s, false);
      busy.pop_back();
    }
  }
  if (!later.empty()) desk_.put_back(std::move(later));
}

void ControlRunner::queue_cli(DeviceSlot& s) {
  s.cli_queued = true;
  if (s.cli_controls.empty()) return;
  std::deque<ControlDesk::JobPtr> jobs;
  for (const site::ControlRequest& c : s.cli_controls) {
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

}  // namespace site
