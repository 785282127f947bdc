/*
 * Takes the token out of an Authorization header value with bearer_token, for same_token to
 * compare with the expected one.
 */
#include "north/http/auth.h"

#include <cctype>

namespace north::http {

bool same_token(const std::string& given, const std::string& expected) {
  // Every byte of expected is looked at whatever given holds; a length
  // difference counts as a difference.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  const std::size_t n = given.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // given is read round and round, so a short one is not overrun: "ab" against "abcd" compares
    // a, b, a, b and still fails by the size difference.
    const unsigned char g = n ? static_cast<unsigned char>(given[i % n]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
  }
  // An empty expected token matches nothing, not even an empty given one.
  return diff == 0 && !expected.empty();
}

bool bearer_token(const std::string& header, std::string& token) {
  static const char kScheme[] = "bearer";
  std::size_t i = 0;
  while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
  for (const char* p = kScheme; *p; ++p, ++i)
    if (i >= header.size() || std::tolower(static_cast<unsigned char>(header[i])) != *p) return false;
  // A blank must follow the scheme, so "bearerabc" is refused.
  if (i >= header.size() || (header[i] != ' ' && header[i] != '\t')) return false;
  while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
  std::size_t end = header.size();
  while (end > i && (header[end - 1] == ' ' || header[end - 1] == '\t')) --end;
  if (end == i) return false;
  token = header.substr(i, end - i);
  return true;
}

}  // namespace north::http
