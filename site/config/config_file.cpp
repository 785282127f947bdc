#include "site/config/config_file.h"

#include "common/json_read.h"

namespace site {

bool parse_config_text(const std::string& text, const std::string& origin, Json::Value& out,
                       std::string& err) {
  // The reader of a site file's "config_file": the same file reads the same
  // way whichever way it is named.
  Json::Value v;
  if (!norv::parse_json_text(text, origin, norv::JsonDialect::Configuration, v, err)) return false;
  if (!v.isObject()) {
    err = origin + ": the configuration must be a JSON object";
    return false;
  }
  for (const char* member : {"appSetting", "thresholdSetting"}) {
    if (v.isMember(member) && !v[member].isObject() && !v[member].isNull()) {
      err = origin + ":" + std::to_string(norv::line_of_offset(text, v[member].getOffsetStart())) + ": \"" +
            member + "\" must be an object";
      return false;
    }
  }
  out.swap(v);
  return true;
}

bool read_config_file(const std::string& path, Json::Value& out, std::string& err) {
  // Bounded as a site file's "config_file" is, and refused in its words.
  std::string text;
  if (!norv::read_text_file(path, text, err)) return false;
  return parse_config_text(text, path, out, err);
}

}  // namespace site
