#pragma once
#include <cstring>
#include <map>
#include <string>

#include <json/json.h>

#include "host/vdevice_interface.h"

// A device that keeps one fixed data record of type Data and publishes it
// under the data id DataIdV at the end of every data round.
template <typename Data, typename Protocol, unsigned int DataIdV>
class UniDataDevice : public Protocol {
 public:
  static constexpr unsigned int kDataId = DataIdV;
  static constexpr unsigned int kRecordSize = sizeof(Data);

  UniDataDevice() : b_mode(1) { std::memset(static_cast<void*>(&record), 0, sizeof record); }
  ~UniDataDevice() override {}

  using VDeviceInterface::LoadFromCache;
  // A cached record image; only an image of exactly sizeof(Data) bytes is
  // taken, and then completes a round.
  bool LoadFromCache(const unsigned char* data, int len) override;
  // Completion of a data round: stamp, publish, checks, history.
  void RoundDone() override;
  // Alarm mode and, in mode 3, the threshold settings; then the transport's.
  bool InitSetting(const Json::Value& config) override;
  bool process_payload() override = 0;
  // The device's alarm rules; none at this level.
  virtual void RunCheckThreshold() {}

  Data record;
  int b_mode;
  std::map<std::string, std::string> alarm_ids;     // threshold key -> "NMAlarmID;ID;SignalNumber;"
  std::map<std::string, std::string> signal_names;  // threshold key -> signal name
};

#include "device/uni_data_device_config.ipp"
#include "device/uni_data_device_round.ipp"
