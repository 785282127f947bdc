#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "host/smd_api.h"
#include "host/smd_controller.h"
#include "host/smd_types.h"
#include "host/vdevice_interface.h"

class HostSink;

// A device as the host sees it: initialisation, publication of data and the
// host's threshold services. Every report goes to the sink of the controller
// the device was initialised with; without one the reports go nowhere.
class SMD_API SMDVDevice : public VDeviceInterface {
 public:
  SMDVDevice();
  ~SMDVDevice() override;

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap,
                      int& out_len) override;

  // End of a command cycle; the serial level ends the command in flight.
  virtual void Reset();
  // Initialisation as a child of another device.
  virtual bool InitV(SMDVDevice* parent, unsigned int id, const Json::Value& config);
  // Initialisation by the host: sets data_id, fills threshold_levels and
  // threshold_values from "thresholdSetting", then calls InitSetting.
  virtual bool Init(std::weak_ptr<SMDController> controller, unsigned int id,
                    const Json::Value& config);
  // The device's own settings. Default: nothing to read, true.
  virtual bool InitSetting(const Json::Value& config);
  virtual bool IsSupportDevice(const std::string& type) const;
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int id);
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices();
  // Publishes a data block under a data id.
  virtual bool SendSP(int id, const unsigned char* data, unsigned int len, bool flag);
  virtual bool SendDelayData(int id);
  virtual bool SendDoData(int id, char value);
  virtual int ReadDi(int index);
  virtual float ReadAi(int index);
  virtual float Get_SP_Value(unsigned int id, const std::string& key);

  // Host services, called by the device.
  bool SaveDeviceHistory(const unsigned char* data, unsigned int len);
  bool CheckAOReport(const std::string& name, float value);
  bool CheckThreshold(const std::string& name, const std::string& text, const float& value,
                      int flag);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  bool CheckThresholdBool(int level, const std::string& key, const std::string& signal_id,
                          const std::string& value, const std::string& name, bool outcome,
                          unsigned short number);

  // The sink of the controller, or nullptr.
  HostSink* sink() const;

  unsigned short alarm_index = 0;
  std::map<std::string, int> threshold_levels;
  std::map<std::string, float> threshold_values;
  std::vector<std::string> ao_names;
  std::map<std::string, float> ao_values;
  std::vector<rule_value> batch_rules;
  bool report_flag = false;
  int host_state = 0;

 protected:
  std::weak_ptr<SMDController> controller_;
  SMDVDevice* parent_ = nullptr;
};
