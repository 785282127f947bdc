// UniDataDevice::InitSetting: alarm mode and threshold settings.
#pragma once
#include <iostream>

#include "device/setting_text.h"

template <typename Data, typename Protocol, unsigned int DataIdV>
bool UniDataDevice<Data, Protocol, DataIdV>::InitSetting(const Json::Value& config) {
  record.data_id.set(this->data_id);

  const Json::Value& app = norv::setting_member(config, "appSetting");
  if (app.isObject() && norv::setting_present(app, "b_mode")) {
    b_mode = norv::setting_int(app["b_mode"]);
    std::cout << "InitSetting " << this->data_id << " b_mode_:" << b_mode << std::endl;
  }

  if (b_mode == 3) {
    std::cout << "here 1" << std::endl;
    const Json::Value& ts = norv::setting_member(config, "thresholdSetting");
    if (!ts.isNull()) {
      std::cout << "here 2" << std::endl;
      // Only an object has named members; any other kind holds no entries.
      if (ts.isObject()) {
        for (auto it = ts.begin(); it != ts.end(); ++it) {
          const std::string key = it.name();
          std::cout << "here " << key << std::endl;
          const Json::Value& entry = *it;
          if (!entry.isObject()) continue;

          if (norv::setting_present(entry, "SignalName"))
            signal_names[key] = norv::setting_text(entry["SignalName"]);

          // "NMAlarmID;ID;SignalNumber;", a missing field left empty.
          std::string t;
          static const char* const kFields[] = {"NMAlarmID", "ID", "SignalNumber"};
          for (const char* field : kFields) {
            if (norv::setting_present(entry, field))
              t += norv::setting_text(entry[field]);
            else
              std::cout << this->data_id << " " << field << " is missing" << std::endl;
            t += ";";
          }

          std::cout << "mobile:" << key << ":" << t << " level:" << this->threshold_levels[key]
                    << " value:" << this->threshold_values[key] << std::endl;
          alarm_ids[key] = t;
        }
      }
    }
  }

  // The transport reads its own settings. A value of the wrong kind there
  // (a number out of range, say) is a refused configuration, never an
  // exception into the host.
  try {
    return Protocol::InitSetting(config);
  } catch (const Json::Exception&) {
    return false;
  }
}
