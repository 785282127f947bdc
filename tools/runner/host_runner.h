#pragma once
// smd-host: one device of a plug-in, driven the way the site-monitoring host
// drives it.
#include <string>

#include <json/json.h>

#include "tools/runner/options.h"

namespace runner {

// Reads a device configuration: the file must hold one JSON object (comments
// allowed, nothing after it); "appSetting" and "thresholdSetting", when
// given, must be objects. False with a one-line reason otherwise.
bool read_config_file(const std::string& path, Json::Value& out, std::string& err);
bool parse_config_text(const std::string& text, const std::string& origin, Json::Value& out,
                       std::string& err);

// Runs the host with parsed options until --rounds is reached or a stop
// signal arrives; returns the exit status (0, 1 or 2, see --help). Messages
// go to standard error prefixed with "smd-host: ".
int run_host(const RunnerOptions& opt);

}  // namespace runner
