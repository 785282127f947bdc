#pragma once
#include <array>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/smd_api.h"

// Parity for one send on a serial line (SendParityData).
enum EnumParity {
  PARITY_NONE = 0,
  PARITY_ODD = 1,
  PARITY_EVEN = 2,
  PARITY_MARK = 3,
  PARITY_SPACE = 4,
};

// One entry of a device's batch of threshold checks (DoBatchCheckThreshold).
struct rule_value {
  std::string key;        // signal key
  std::string signal_id;  // signal ID the rule reports under
  float value = 0.0f;     // measured value
  int level = 0;          // alarm level, 0 = rule off
};

// The 7-byte date-time of a record: year as 16-bit little-endian, then month,
// day, hour, minute, second, one byte each. A time point that is not a date
// (not_a_date_time, infinities) gives seven zero bytes.
SMD_API std::array<unsigned char, 7> get_ttime(boost::posix_time::ptime t);
