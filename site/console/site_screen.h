#pragma once
// The screen of a site on a terminal: a title, then one line per device with
// its health (state, last good round, round period, counters), fitted to the
// terminal: columns are left out from the right until a line fits the width,
// and devices that do not fit the height are counted on a last line.
#include <string>
#include <vector>

#include "common/clock_text.h"
#include "site/console/host_view.h"

namespace site {

// The screen's text (no terminal control codes). width in columns; height
// in lines for the table, 0 for no limit. now: for the ages shown.
std::string render_site_screen(const std::string& site_name, const std::vector<ShownDevice>& devices,
                               int width, int height, norv::WallClock::time_point now);

}  // namespace site
