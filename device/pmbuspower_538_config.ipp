// pmbuspower_538::InitSetting: installation settings.
#pragma once
#include "device/setting_text.h"

// Which equipment groups and phases exist, the DC answer layout and the DC
// current factor; each key only when given. Then the alarm mode and the
// transport settings, whose result does not matter here.
template <typename Data, unsigned int DataIdV>
bool pmbuspower_538<Data, DataIdV>::InitSetting(const Json::Value& config) {
  const Json::Value& app = norv::setting_member(config, "appSetting");
  if (app.isObject()) {
    auto read_bool = [&app](const char* key, bool& out) {
      if (norv::setting_present(app, key)) out = norv::setting_int(app[key]) != 0;
    };
    auto read_int = [&app](const char* key, int& out) {
      if (norv::setting_present(app, key)) out = norv::setting_int(app[key]);
    };
    read_bool("has_ac", has_ac);
    read_bool("has_dc", has_dc);
    read_int("no_dc_number", no_dc_number);
    read_bool("has_a", has_a);
    read_bool("has_b", has_b);
    read_bool("has_c", has_c);
    read_int("dc_i_adjust", dc_i_adjust);
  }

  this->record.data_id.set(this->data_id);
  Base::InitSetting(config);
  return true;
}
