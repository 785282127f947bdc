/*
 * Packs a time into seven bytes: the year low byte first, then month, day, hour, minute and
 * second, in plain binary.
 */
#include "host/smd_types.h"

std::array<unsigned char, 7> get_ttime(boost::posix_time::ptime t) {
  std::array<unsigned char, 7> out{};
  // Not-a-date-time and the infinities have no calendar fields, so they give seven zeros.
  if (t.is_special()) return out;
  const auto d = t.date();
  const auto tod = t.time_of_day();
  const unsigned year = static_cast<unsigned>(d.year());
  // 2024 is 0x07E8, so out[0] is 0xE8 and out[1] is 0x07.
  out[0] = static_cast<unsigned char>(year & 0xFF);
  out[1] = static_cast<unsigned char>(year >> 8);
  out[2] = static_cast<unsigned char>(d.month().as_number());
  out[3] = static_cast<unsigned char>(d.day().as_number());
  out[4] = static_cast<unsigned char>(tod.hours());
  out[5] = static_cast<unsigned char>(tod.minutes());
  out[6] = static_cast<unsigned char>(tod.seconds());
  return out;
}
