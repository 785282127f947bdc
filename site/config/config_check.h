#pragma once
// Warnings about a device configuration before the device takes it: keys
// that nothing reads (a typo such as "adress" would otherwise poll the
// wrong address in silence), and values that the device reads otherwise
// than they look (JSON true is the text "true", which is 0: off). The
// configuration is handed to the device unchanged; this only tells.
#include <string>
#include <vector>

#include <json/json.h>

#include "site/config/site_file.h"

namespace site {

// One line per finding, each starting with the key's path
// ("appSetting.adress: ..."), in the order of the configuration's keys.
std::vector<std::string> check_config(const Json::Value& config);

// check_config's findings of a site file's device, each naming the device
// and where its key is: "device NAME: FILE: KEY: ...", with the device's
// configuration file and the key in it, or, for a configuration written in
// the site file, the site file and the key's path in it (place is the
// device's: "lines[0].devices[1]").
std::vector<std::string> device_config_warnings(const DeviceConfig& d, const std::string& site_file,
                                                const std::string& place);

}  // namespace site
