#pragma once
// The site's state as a Prometheus page (text exposition format 0.0.4):
// per device whether it answers and whether its data is stale, its health
// counters, its active alarms, and the measurements of its last record.
// docs/metrics.md lists every metric.
#include <string>

#include "site/state/site_state.h"

namespace north {

// The content type of the page.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The page for a snapshot. Ages and staleness are as of s.taken. Values the
// unit marked invalid, and values that are not finite numbers, are left out.
std::string metrics_text(const site::SiteSnapshot& s);

}  // namespace north
