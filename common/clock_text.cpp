/*
 * Turns system clock times into text at millisecond precision. The local-time forms share one
 * helper that breaks a time into calendar fields and milliseconds, while the seconds-since-1970
 * form works on the raw count and needs no time zone.
 */
#include "common/clock_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace norv {

namespace {

struct Split {
  std::tm tm{};
  long long ms = 0;  // 0..999
  long long secs = 0;
};

Split split(WallClock::time_point t) {
  const long long total_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  Split s;
  // Floor division, so a time before 1970 still has 0..999 milliseconds.
  s.secs = total_ms / 1000;
  s.ms = total_ms % 1000;
  // For -1 ms the division gives 0 s and -1 ms, which becomes -1 s and 999 ms.
  if (s.ms < 0) {
    s.ms += 1000;
    --s.secs;
  }
  const std::time_t tt = static_cast<std::time_t>(s.secs);
  localtime_r(&tt, &s.tm);
  return s;
}

}  // namespace

std::string iso_local_time(WallClock::time_point t) {
  std::string out;
  append_iso_local_time(out, t);
  return out;
}

void append_iso_local_time(std::string& out, WallClock::time_point t) {
  const Split s = split(t);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &s.tm);
  const long off = s.tm.tm_gmtoff;  // seconds east of UTC
  // The sign is printed apart from the digits: an offset of -12600 s gives 12600, hence "-03:30".
  const long a = std::labs(off);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%s.%03lld%c%02ld:%02ld", date, s.ms,
                              off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  if (n > 0) out.append(buf, static_cast<std::size_t>(std::min(n, 63)));
}

std::string unix_time_text(WallClock::time_point t) {
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The sign is taken off first because -500 / 1000 is 0 and would lose it; this way -500 ms gives
  // "-0.500".
  const long long a = ms < 0 ? -ms : ms;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%03lld", ms < 0 ? "-" : "", a / 1000, a % 1000);
  return buf;
}

std::string clock_time_text(WallClock::time_point t) {
  const Split s = split(t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &s.tm);
  return buf;
}

}  // namespace norv
