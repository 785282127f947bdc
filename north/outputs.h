#pragma once
// The outputs smd-host --site starts from the site file: each output that
// the file configures (its "http" and "mqtt" sections), on threads of their
// own, reading the site's state.
#include "site/site_host.h"

namespace north {

// Outputs for run_site(): start() starts every configured output, stop()
// stops them, changed() tells whether a reloaded file configures them
// differently.
site::SiteOutputs site_outputs();

}  // namespace north
