#pragma once
// Reading configuration values as text. Every setting is given as text; a
// number or a boolean takes the JSON library's own text form, and an array or
// an object, which has none, counts as the empty text. Nothing here throws
// on a value of the wrong kind.
#include <cstdlib>
#include <string>

#include <json/json.h>

namespace norv {

// The member name of obj, or the null value when obj is not an object or
// lacks it.
inline const Json::Value& setting_member(const Json::Value& obj, const char* name) {
  static const Json::Value null_value;
  if (!obj.isObject()) return null_value;
  return obj[name];
}

// A member counts as given when it is not the JSON null value.
inline bool setting_present(const Json::Value& obj, const char* name) {
  return !setting_member(obj, name).isNull();
}

inline std::string setting_text(const Json::Value& v) {
  if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
  return std::string();
}

// atoi of the text: leading blanks, optional sign, digits; 0 without them.
inline int setting_int(const Json::Value& v) { return std::atoi(setting_text(v).c_str()); }

}  // namespace norv
