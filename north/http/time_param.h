#pragma once
// Times as a client writes them in a query: seconds since 1970 (UTC), with
// an optional fraction, or ISO 8601 "YYYY-MM-DDTHH:MM:SS" (a blank may
// stand for the T; seconds may carry a fraction) in local time, or with "Z"
// or a "+HH:MM" / "-HH:MM" offset.
#include <string>

namespace north::http {

// The time in whole seconds since 1970 (a fraction is cut off); false for
// anything else, and for times before 1970 or from 2200 on.
bool parse_time_param(const std::string& text, long long& unix_seconds);

}  // namespace north::http
