#pragma once
// Builds a site from its configuration, starting nothing on its lines: each
// device from its plug-in (each plug-in file loaded once), initialised with
// its data id and settings, with its cache file checked and the warnings of
// its configuration told; each line's port from the factory of its kind
// (line_factory.h), recorded with --trace, on a shared Line with the line's
// devices. What a single-device run builds otherwise the run's form says.
#include <memory>
#include <string>

#include "site/config/options.h"
#include "site/config/site_file.h"
#include "site/line_trace.h"

namespace site {

struct Site;
class LocalOutputs;
class RunForm;

class SiteBuilder {
 public:
  SiteBuilder(const site::HostOptions& o, const RunForm& form, LocalOutputs& out)
      : form_(form), out_(out), trace_(o, out) {}

  // Builds every line and device of cfg. On failure returns the exit status
  // (1 or 2) with err.
  int build(const SiteConfig& cfg, std::unique_ptr<Site>& out, std::string& err);

  // The line trace of --trace.
  LineTrace& trace() { return trace_; }

 private:
  // Checks a device's cache path: one that cannot be used is told, a bad
  // regular file moved aside, and path emptied when no cache can be kept.
  void check_cache(const DeviceConfig& d, std::string& path);
  // The devices of lines[line], appended to s.devices.
  int build_devices(const SiteConfig& cfg, std::size_t line, Site& s, std::string& err);

  const RunForm& form_;
  LocalOutputs& out_;
  LineTrace trace_;
};

}  // namespace site
