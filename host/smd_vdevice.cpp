/*
 * Gives a device its default behaviour and passes its reports to the host. Init stores the
 * controller and data_id, fills the threshold maps from the configuration and ends in InitSetting,
 * the step a derived device overrides for its own settings. The reporting methods look up the sink
 * through the weak controller reference at the time of the call and add data_id. With no sink,
 * those that return a result return false.
 */
#include "host/smd_vdevice.h"

#include <cstdlib>
#include <stdexcept>

#include "host/host_sink.h"

SMDVDevice::SMDVDevice() {}
SMDVDevice::~SMDVDevice() {}

int SMDVDevice::DeviceIoControl(int, const void*, int, void*, int, int&) { return -1; }

void SMDVDevice::Reset() {
  if (HostSink* s = sink()) s->OnReset(data_id);
}

bool SMDVDevice::InitV(SMDVDevice* parent, unsigned int id, const Json::Value& config) {
  parent_ = parent;
  // A child shares its parent's controller and thus its sink. With a null parent the controller_
  // set earlier, if there is one, stays in force.
  if (parent) controller_ = parent->controller_;
  return Init(controller_, id, config);
}

namespace {
// A member's text, or "" when the member is missing or not convertible.
std::string member_text(const Json::Value& obj, const char* name) {
  // On a const value, operator[] returns a null value for a missing member instead of adding it.
  const Json::Value& v = obj[name];
  if (v.isNull()) return std::string();
  if (v.isString()) return v.asString();
  if (v.isNumeric() || v.isBool()) return v.asString();
  return std::string();
}
}  // namespace

bool SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int id,
                      const Json::Value& config) {
  // Set before InitSetting runs, so an override can already report through the sink under its own
  // data_id.
  controller_ = std::move(controller);
  data_id = id;
  // The host's threshold lists come from "thresholdSetting": per signal ID an
  // alarm level ("AlarmLevel", integer as text) and a threshold ("Threshold",
  // decimal as text). An entry without a member leaves that map alone.
  if (config.isObject()) {
    const Json::Value& ts = config["thresholdSetting"];
    if (ts.isObject()) {
      for (const std::string& key : ts.getMemberNames()) {
        const Json::Value& e = ts[key];
        if (!e.isObject()) continue;
        // Only a missing or null member is skipped. Text that does not start with a number is
        // stored as 0: "2" gives 2, "high" gives 0. The maps are not cleared first, so keys from
        // an earlier Init stay unless they are set again.
        if (!e["AlarmLevel"].isNull())
          threshold_levels[key] = std::atoi(member_text(e, "AlarmLevel").c_str());
        if (!e["Threshold"].isNull())
          threshold_values[key] = static_cast<float>(std::atof(member_text(e, "Threshold").c_str()));
      }
    }
  }
  // Runs last, when the threshold maps are filled; its result becomes the result of Init and
  // InitV.
  return InitSetting(config);
}

bool SMDVDevice::InitSetting(const Json::Value&) { return true; }

bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == type_name; }

std::shared_ptr<SMDVDevice> SMDVDevice::GetChildVDevice(unsigned int) { return nullptr; }

std::vector<std::shared_ptr<SMDVDevice>> SMDVDevice::GetAllChildVDevices() { return {}; }

bool SMDVDevice::SendSP(int id, const unsigned char* data, unsigned int len, bool flag) {
  if (HostSink* s = sink()) return s->OnSendSP(data_id, id, data, len, flag);
  return false;
}

// These defaults stand for a device without such channels: writes are refused and inputs read as
// 0.
bool SMDVDevice::SendDelayData(int) { return false; }
bool SMDVDevice::SendDoData(int, char) { return false; }
int SMDVDevice::ReadDi(int) { return 0; }
float SMDVDevice::ReadAi(int) { return 0.0f; }

float SMDVDevice::Get_SP_Value(unsigned int id, const std::string& key) { return Get_Value(id, key); }

bool SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len) {
  if (HostSink* s = sink()) return s->OnSaveHistory(data_id, data, len);
  return false;
}

bool SMDVDevice::CheckAOReport(const std::string& name, float value) {
  if (HostSink* s = sink()) return s->OnCheckAOReport(data_id, name, value);
  return false;
}

bool SMDVDevice::CheckThreshold(const std::string& name, const std::string& text,
                                const float& value, int flag) {
  if (HostSink* s = sink()) return s->OnCheckThreshold(data_id, name, text, value, flag);
  return false;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  if (HostSink* s = sink()) return s->OnBatchCheckThreshold(data_id, rules);
  return false;
}

bool SMDVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& signal_id,
                                    const std::string& value, const std::string& name, bool outcome,
                                    unsigned short number) {
  if (HostSink* s = sink())
    return s->OnCheckThresholdBool(data_id, level, key, signal_id, value, name, outcome, number);
  return false;
}

HostSink* SMDVDevice::sink() const {
  // The controller is held weakly, so a device does not keep it alive. An expired controller gives
  // nullptr, the same as one that was not set.
  if (auto c = controller_.lock()) return c->sink();
  return nullptr;
}
