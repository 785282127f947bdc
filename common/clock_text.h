#pragma once
// Clock times as the host writes them: for events (ISO 8601, local time with
// milliseconds and the UTC offset, plus seconds since 1970) and for people
// (time of day).
#include <chrono>
#include <string>

namespace norv {

using WallClock = std::chrono::system_clock;

// "2024-05-17T09:03:58.123+02:00": local time, milliseconds, UTC offset.
std::string iso_local_time(WallClock::time_point t);
// The same appended to out.
void append_iso_local_time(std::string& out, WallClock::time_point t);
// Seconds since 1970 (UTC) with milliseconds, as a JSON number: "1715929438.123".
std::string unix_time_text(WallClock::time_point t);
// "09:03:58": local time of day, for the screen.
std::string clock_time_text(WallClock::time_point t);

}  // namespace norv
