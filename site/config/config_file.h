#pragma once
// The device configuration of a single-device run (--config FILE).
#include <string>

#include <json/json.h>

namespace site {

// Reads a device configuration: the file must hold one JSON object (comments
// allowed, nothing after it); "appSetting" and "thresholdSetting", when
// given, must be objects. False with a one-line reason otherwise.
bool read_config_file(const std::string& path, Json::Value& out, std::string& err);
bool parse_config_text(const std::string& text, const std::string& origin, Json::Value& out,
                       std::string& err);

}  // namespace site
