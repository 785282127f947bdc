// The command line against a site file: the options that belong to a
// single-device run, and the settings given on the command line that win
// over the site file's.
#include "site/site_host.h"

namespace site {

std::string site_option_conflict(const site::HostOptions& o) {
  // What a site file says of each device: its line, plug-in, configuration,
  // address and data id, and where its cached record is kept.
  const std::pair<bool, const char*> single[] = {
      {o.port != "sim", "--port"},         {!o.config.empty(), "--config"},
      {o.address >= 0, "--address"},       {!o.scenario.empty(), "--scenario"},
      {o.id != 1, "--id"},                 {!o.cache.empty(), "--cache"},
      {!o.plugin.empty(), "--plugin"},     {!o.type.empty(), "--type"},
      {o.baud > 0, "--baud"}};
  for (const auto& s : single)
    if (s.first)
      return std::string(s.second) +
             " belongs to a single-device run; with --site the site file names the lines and "
             "devices";
  // A control is given to one device, and the command line names none.
  if (!o.controls.empty())
    return "--control belongs to a single-device run; with --site remote controls come through "
           "the site's outputs";
  return std::string();
}

void apply_option_overrides(const site::HostOptions& o, SiteConfig& cfg) {
  // Settings given on the command line win over the site file's, as
  // --history and --events do.
  const site::HostOptions defaults;
  if (o.max_age != defaults.max_age) cfg.max_age = static_cast<int>(o.max_age);
  if (o.retry_interval != defaults.retry_interval)
    cfg.retry_interval = static_cast<int>(o.retry_interval);
  if (o.cache_max_age != defaults.cache_max_age) cfg.cache_max_age = static_cast<int>(o.cache_max_age);
  if (o.history_keep_days != defaults.history_keep_days)
    cfg.history_keep_days = static_cast<int>(o.history_keep_days);
  if (o.http_port >= 0) {
    // The server's address and port; the rest of the file's "http" section
    // (controls, bounds) stays.
    cfg.http.enabled = true;
    cfg.http.port = o.http_port;
    cfg.http.listen = o.http_listen;
  }
}

}  // namespace site
