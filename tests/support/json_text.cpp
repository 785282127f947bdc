/*
 * Both entry points share one jsoncpp helper and differ only in whether text after the value is an
 * error.
 */
#include "tests/support/json_text.h"

#include <gtest/gtest.h>

#include <memory>

namespace norvtest {
namespace {

Json::Value parse(const std::string& text, bool strict) {
  Json::CharReaderBuilder b;
  if (strict) b["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string errs;
  // ADD_FAILURE does not leave the function, so the caller still receives a value and carries on.
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs))
    ADD_FAILURE() << "bad JSON: " << errs << "\n" << text;
  return v;
}

}  // namespace

Json::Value json(const std::string& text) { return parse(text, false); }

Json::Value strict_json(const std::string& text) { return parse(text, true); }

}  // namespace norvtest
