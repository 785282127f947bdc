#include "site/config/config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace site {

bool parse_config_text(const std::string& text, const std::string& origin, Json::Value& out,
                       std::string& err) {
  Json::CharReaderBuilder b;
  b["collectComments"] = false;
  b["failIfExtra"] = true;
  b["rejectDupKeys"] = true;
  // A configuration is a few levels deep; the reader refuses (by throwing)
  // anything nested deeper than this instead of recursing without end.
  constexpr int kMaxDepth = 64;
  b["stackLimit"] = kMaxDepth;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value v;
  std::string errs;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &v, &errs);
  } catch (const std::exception&) {
    err = origin + ": invalid JSON: nested more than " + std::to_string(kMaxDepth) +
          " levels deep";
    return false;
  }
  if (!parsed) {
    // The reader's report spans several lines; its first names the place.
    std::string first = errs.substr(0, errs.find('\n'));
    if (first.rfind("* ", 0) == 0) first = first.substr(2);
    std::string second;
    const auto nl = errs.find('\n');
    if (nl != std::string::npos) {
      second = errs.substr(nl + 1);
      second = second.substr(0, second.find('\n'));
      while (!second.empty() && (second[0] == ' ' || second[0] == '\t')) second.erase(0, 1);
    }
    err = origin + ": invalid JSON: " + first + (second.empty() ? "" : ": " + second);
    return false;
  }
  if (!v.isObject()) {
    err = origin + ": the configuration must be a JSON object";
    return false;
  }
  for (const char* member : {"appSetting", "thresholdSetting"}) {
    if (v.isMember(member) && !v[member].isObject() && !v[member].isNull()) {
      err = origin + ": \"" + member + "\" must be an object";
      return false;
    }
  }
  out = v;
  return true;
}

bool read_config_file(const std::string& path, Json::Value& out, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "cannot read configuration " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    err = "cannot read configuration " + path;
    return false;
  }
  return parse_config_text(ss.str(), "configuration " + path, out, err);
}

}  // namespace site
