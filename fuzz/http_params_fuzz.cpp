// Feeds arbitrary text to what the HTTP server reads from a request before
// anything else: a time parameter, a record field path (and the value it
// picks from an arbitrary record image), an Authorization header and the
// token comparison. Nothing may crash or read outside the image, and each
// answer must keep its promise, or the target aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "north/http/auth.h"
#include "north/http/history_fields.h"
#include "north/http/time_param.h"
#include "record/record_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvfuzz::Input in(data, size);
  const std::vector<uint8_t> a = in.short_run(), b = in.short_run();
  const std::string t(a.begin(), a.end()), u(b.begin(), b.end());

  long long secs = -1;
  if (north::http::parse_time_param(t, secs)) {
    if (secs < 0) std::abort();
    bool digits = !t.empty();
    for (char c : t) digits = digits && c >= '0' && c <= '9';
    if (digits && std::to_string(secs) != t.substr(t.find_first_not_of('0') == std::string::npos
                                                       ? t.size() - 1
                                                       : t.find_first_not_of('0')))
      std::abort();
  }

  north::http::FieldPick pick;
  std::string err;
  if (north::http::find_field(t, pick, err)) {
    if (!pick.field || pick.path != t || !err.empty()) std::abort();
    if (pick.element >= pick.field->count) std::abort();
    std::vector<uint8_t> img = in.bytes(kNorvRecordSize);
    img.resize(kNorvRecordSize);
    if (north::http::field_value_json(img.data(), img.size(), pick).empty()) std::abort();
    if (north::http::field_value_json(img.data(), img.size() - 1, pick) != "null") std::abort();
  } else if (err.empty() || err.find('\n') != std::string::npos) {
    std::abort();
  }

  std::string token;
  if (north::http::bearer_token(t, token)) {
    if (token.empty() || token.front() == ' ' || token.back() == ' ' || t.find(token) == std::string::npos)
      std::abort();
  }
  if (north::http::same_token(t, u) != (t == u && !u.empty())) std::abort();
  return 0;
}
