#pragma once
// The device configuration of a single-device run (--config FILE).
#include <string>

#include <json/json.h>

namespace site {

// Reads a device configuration as a site file's "config_file" is read: at
// most norv::kMaxFileBytes, one JSON object in the Configuration dialect
// (comments allowed, nothing after it); "appSetting" and "thresholdSetting",
// when given, must be objects. False with a one-line reason otherwise
// ("cannot read PATH: why", "PATH:LINE:COLUMN: invalid JSON: why", ...).
bool read_config_file(const std::string& path, Json::Value& out, std::string& err);
bool parse_config_text(const std::string& text, const std::string& origin, Json::Value& out,
                       std::string& err);

}  // namespace site
