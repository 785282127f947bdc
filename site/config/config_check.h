#pragma once
// Warnings about a device configuration before the device takes it: keys
// that nothing reads (a typo such as "adress" would otherwise poll the
// wrong address in silence), and values that the device reads otherwise
// than they look (JSON true is the text "true", which is 0: off). The
// configuration is handed to the device unchanged; this only tells.
#include <string>
#include <vector>

#include <json/json.h>

namespace site {

// One line per finding, each starting with the key's path
// ("appSetting.adress: ..."), in the order of the configuration's keys.
std::vector<std::string> check_config(const Json::Value& config);

}  // namespace site
