/*
 * Turns a time given as text into whole Unix seconds. parse_time_param() tries plain seconds first
 * and then a date with time; the two cannot be mixed up, because the date's dash ends the first
 * parse. A date without a zone is read as local time through mktime(), while one with Z or an
 * offset is computed here without the system's zone. The parsers write their result only on
 * success, and fractions are checked but dropped.
 */
#include "north/http/time_param.h"

#include <cctype>
#include <ctime>

namespace north::http {

namespace {

// 2200-01-01T00:00:00Z: later times are refused (the clock's time points
// hold nanoseconds in 64 bits, which end in 2262).
constexpr long long kLatestTime = 7258118400LL;

// n digits at s[i] into out; i moves past them.
bool digits(const std::string& s, std::size_t& i, int n, int& out) {
  if (i + static_cast<std::size_t>(n) > s.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    const char c = s[i + static_cast<std::size_t>(k)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += static_cast<std::size_t>(n);
  out = v;
  return true;
}

bool literal(const std::string& s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls last, and in eras of 400 years or 146097
  // days. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 - 719468 gives 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// m must be 1 to 12, as it indexes dim; parse_iso() tests the month before calling.
bool days_in_month_ok(int y, int m, int d) {
  static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int most = m == 2 && leap ? 29 : dim[m - 1];
  return d >= 1 && d <= most;
}

bool parse_unix(const std::string& s, long long& out) {
  std::size_t i = 0;
  long long v = 0;
  if (s.empty() || s.size() > 24) return false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    // Tested before the multiplication, so v cannot overflow.
    if (v > 100000000000LL) return false;  // beyond the year 5000
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  if (i < s.size()) {
    if (s[i] != '.' || i + 1 == s.size()) return false;
    for (++i; i < s.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  out = v;
  return true;
}

bool parse_iso(const std::string& s, long long& out) {
  std::size_t i = 0;
  int y, mo, d, h, mi, se;
  if (!digits(s, i, 4, y) || !literal(s, i, '-') || !digits(s, i, 2, mo) || !literal(s, i, '-') ||
      !digits(s, i, 2, d))
    return false;
  if (i >= s.size() || (s[i] != 'T' && s[i] != ' ')) return false;
  ++i;
  if (!digits(s, i, 2, h) || !literal(s, i, ':') || !digits(s, i, 2, mi) || !literal(s, i, ':') ||
      !digits(s, i, 2, se))
    return false;
  // Second 60 is let in for leap seconds and counts as the next minute's first second.
  if (y < 1970 || mo < 1 || mo > 12 || !days_in_month_ok(y, mo, d) || h > 23 || mi > 59 || se > 60)
    return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  if (i == s.size()) {
    // Local time, as the host writes its times.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // Leaves it to the system to find whether summer time holds on that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return false;
    out = static_cast<long long>(t);
    return true;
  }
  long long offset = 0;
  if (s[i] == 'Z' && i + 1 == s.size()) {
    offset = 0;
  } else if (s[i] == '+' || s[i] == '-') {
    const bool minus = s[i] == '-';
    ++i;
    int oh, om;
    if (!digits(s, i, 2, oh) || !literal(s, i, ':') || !digits(s, i, 2, om) || i != s.size() ||
        oh > 23 || om > 59)
      return false;
    // East is positive and is taken off below: 12:00:00+02:00 becomes 10:00:00 UTC.
    offset = (oh * 3600LL + om * 60LL) * (minus ? -1 : 1);
  } else {
    return false;
  }
  out = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL +
        h * 3600LL + mi * 60LL + se - offset;
  return true;
}

}  // namespace

bool parse_time_param(const std::string& text, long long& unix_seconds) {
  long long t = 0;
  if (!parse_unix(text, t) && !parse_iso(text, t)) return false;
  // An offset can push an early date below zero: 1970-01-01T00:00:00+01:00 gives -3600 and is
  // refused.
  if (t < 0 || t > kLatestTime) return false;
  unix_seconds = t;
  return true;
}

}  // namespace north::http
