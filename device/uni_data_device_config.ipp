// UniDataDevice::InitSetting: alarm mode and threshold settings.
#pragma once

template <typename Data, typename Protocol, unsigned int DataIdV>
bool UniDataDevice<Data, Protocol, DataIdV>::InitSetting(const Json::Value& config) {
  return Protocol::InitSetting(config);
}
