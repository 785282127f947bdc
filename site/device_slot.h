#pragma once
// One device of a running site as the host keeps it: its configuration and
// plug-in device, the sink its reports come through (SlotSink, which hands
// each report to its slot), its health, link state and alarms, the round
// under way, its cache file and what the outputs that leave the site have
// yet to be told. The reports, the alarm bookkeeping included, are taken in
// device_slot.cpp, the cache file in device_cache.cpp.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/host_sink.h"
#include "host/smd_controller.h"
#include "site/config/options.h"
#include "site/config/site_file.h"
#include "site/console/status_view.h"
#include "site/plugin_loader.h"
#include "site/state/alarm_tracker.h"
#include "site/state/control_desk.h"
#include "site/state/device_health.h"
#include "site/state/link_state.h"
#include "site/state/site_state.h"

class Line;

namespace site {

using Mono = std::chrono::steady_clock;

class LocalOutputs;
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
  DeviceSlot(LocalOutputs& o, DeviceConfig c, const std::string& line_name, int max_age)
      : out(o),
        cfg(std::move(c)),
        sink(*this),
        health(cfg.name, line_name, max_age),
        link(max_age) {}

  LocalOutputs& out;
  DeviceConfig cfg;
  // The device in messages and events: its name, or empty where the run's
  // form names no device (a single-device run).
  std::string tag;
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
  // Taken over from the running site on SIGHUP (carry_state): its cache is
  // not loaded again.
  bool carried = false;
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
  // The controls the command line gives this device (a single-device run's
  // --control): carried out after its first round, before its second.
  std::vector<site::ControlRequest> cli_controls;
  // Controls given on the command line that have not ended: the device
  // starts no round until they have.
  int cli_pending = 0;
  bool cli_queued = false;
};

// Whether a device of a site read again is the running one: the same
// line with the same port settings, the same device configuration (plug-in,
// type, address, data id, configuration, scenario), the same cache and the
// same max_age.
bool same_device(const DeviceSlot& running, const LineConfig& running_line, const DeviceSlot& next,
                 const LineConfig& next_line);
// What a device rebuilt on SIGHUP keeps of the running one: its health and
// link state, its alarm bookkeeping (so an alarm still active is no news),
// its record and round count, and what the outputs were told.
void carry_state(DeviceSlot& from, DeviceSlot& to);

// The device's cache file (device_cache.cpp): the record just published
// written to it, and at start the cached record loaded, when it is no older
// than max_age seconds, and shown until the first round replaces it.
void save_to_cache(DeviceSlot& s, const unsigned char* data, unsigned int len);
void load_from_cache(DeviceSlot& s, int max_age);

}  // namespace site
