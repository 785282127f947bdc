#pragma once
// JSON texts in tests: parsed with jsoncpp, a text that does not parse fails
// the current test (and gives a null value).
#include <string>

#include <json/json.h>

namespace norvtest {

// Parses text as the configuration reader does (trailing text tolerated).
Json::Value json(const std::string& text);
// Parses text that must be exactly one JSON value, nothing after it.
Json::Value strict_json(const std::string& text);

}  // namespace norvtest
