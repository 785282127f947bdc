// smd-host: the site-monitoring host, for a site file or one device (see
// --help).
#include <cstdio>
#include <string>

#include "north/outputs.h"
#include "norv_version.h"
#include "site/config/options.h"
#include "site/site_host.h"

// Parses the options, answers --help and --version itself, and otherwise hands over to run_site,
// whose result becomes the exit status; a bad command line exits with 2.
int main(int argc, char** argv) {
  site::HostOptions opts;
  std::string err;
  if (!site::parse_host_options(argc, argv, opts, err)) {
    std::fprintf(stderr, "smd-host: %s\n", err.c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(site::host_help_text().c_str(), stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("smd-host (norv_538) %s\n", NORV_VERSION);
    return 0;
  }
  if (!opts.site.empty()) {
    // A non-empty text describes options that do not go with a site file; without one, nothing is
    // checked here.
    const std::string conflict = site::site_option_conflict(opts);
    if (!conflict.empty()) {
      std::fprintf(stderr, "smd-host: %s\n", conflict.c_str());
      return 2;
    }
  }
  const site::SiteOutputs outputs = north::site_outputs();
  return site::run_site(opts, nullptr, &outputs);
}
