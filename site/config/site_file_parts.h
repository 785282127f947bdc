#pragma once
// The site file loader's pieces shared between its files (site_file.cpp
// reads the site, its lines and devices; site_file_outputs.cpp the "http"
// and "mqtt" sections). Not for use outside the loader.
#include <string>

#include <json/json.h>

#include "site/config/site_file.h"

namespace site {
namespace site_file_parts {

// Relative paths are taken from the site file's folder.
std::string resolve(const std::string& base_dir, const std::string& p);
// The member key of obj as a path resolved so, or "" when obj has none.
std::string read_path_or(const Json::Value& obj, const std::string& path, const char* key,
                         const std::string& base_dir);

// The "http" and "mqtt" sections.
void parse_http(const Json::Value& v, const std::string& path, const std::string& base_dir,
                HttpConfig& h);
void parse_mqtt(const Json::Value& v, const std::string& path, const std::string& base_dir,
                MqttConfig& m);

}  // namespace site_file_parts
}  // namespace site
