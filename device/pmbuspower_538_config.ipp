// pmbuspower_538::InitSetting: installation settings.
#pragma once

template <typename Data, unsigned int DataIdV>
bool pmbuspower_538<Data, DataIdV>::InitSetting(const Json::Value& config) {
  Base::InitSetting(config);
  return true;
}
