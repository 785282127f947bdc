#include "site/site_builder.h"

#include <sys/stat.h>

#include <stdexcept>

#include "host/pmbus_protocol.h"
#include "record/record_fields.h"
#include "site/built_site.h"
#include "site/line_factory.h"
#include "site/local_outputs.h"
#include "site/run_form.h"
#include "site/storage/cache_file.h"

namespace site {

int SiteBuilder::build(const SiteConfig& cfg, std::unique_ptr<Site>& out, std::string& err) {
  auto s = std::make_unique<Site>();
  s->cfg = cfg;
  for (std::size_t n = 0; n < cfg.lines.size(); ++n) {
    const LineConfig& lc = cfg.lines[n];
    auto ls = std::make_unique<LineSlot>();
    ls->cfg = lc;
    // The devices first: a line trace records the unit's address.
    const std::size_t first = s->devices.size();
    const int devices_rc = build_devices(cfg, n, *s, err);
    if (devices_rc != 0) return devices_rc;
    LinePort made;
    const int port_rc =
        form_.line_factory(lc.kind).make(lc, LineContext{form_, out_.sim_log()}, made, err);
    if (port_rc != 0) return port_rc;
    std::unique_ptr<Port> port = std::move(made.port);
    ls->sim = std::move(made.sim);
    if (trace_.on()) {
      const int rc = trace_.wrap(s->devices, first, port, err);
      if (rc != 0) return rc;
    }
    ls->port_text = made.port_text;
    ls->label = form_.line_label(lc, made.port_text);
    ls->text = made.text;
    ls->line = std::make_unique<Line>(lc.name, std::move(port), lc.baud);
    ls->line->SetParity(lc.parity == Parity::Even  ? PARITY_EVEN
                        : lc.parity == Parity::Odd ? PARITY_ODD
                                                   : PARITY_NONE);
    ls->line->SetReopenInterval(std::chrono::seconds(lc.reopen_interval));
    for (std::size_t i = first; i < s->devices.size(); ++i) s->devices[i]->line = ls->line.get();
    s->lines.push_back(std::move(ls));
  }
  out = std::move(s);
  return 0;
}

void SiteBuilder::check_cache(const DeviceConfig& d, std::string& path) {
  std::string why;
  if (site::check_cache_path(path, kNorvRecordSize, why)) return;
  // A cache that cannot be used stops nothing: the device starts without
  // it. A regular file (empty, garbage, unreadable) is moved aside so the
  // next record starts a fresh cache; anything else (a folder, a FIFO, a
  // folder that takes no files) is left alone and the device runs without
  // a cache.
  struct stat st{};
  std::string err;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && site::set_cache_aside(path, err)) {
    out_.note(nullptr, form_.device_error(d, why + "; moved aside to " + path +
                                                 ".bad, starting without it"));
    return;
  }
  out_.note(nullptr, form_.device_error(d, why + (err.empty() ? "" : " (" + err + ")") +
                                               "; running without a cache"));
  path.clear();
}

int SiteBuilder::build_devices(const SiteConfig& cfg, std::size_t line, Site& s,
                               std::string& err) {
  const LineConfig& lc = cfg.lines[line];
  for (std::size_t j = 0; j < lc.devices.size(); ++j) {
    const DeviceConfig& d = lc.devices[j];
    // Keys nothing reads and values read otherwise than they look: told,
    // not refused, since the device takes the configuration as it is.
    for (const std::string& w : form_.config_warnings(d, line, j)) out_.note(nullptr, "warning: " + w);
    const std::string plugin = d.plugin.empty() ? site::default_plugin_path() : d.plugin;
    auto& lib = s.plugins[plugin];
    if (!lib) {
      lib = std::make_unique<site::PluginLibrary>();
      if (!lib->open(plugin, err)) {
        err = form_.device_key_error(d, "plugin", err);
        // A library that failed to load is not kept: another device naming
        // it must not take it for loaded.
        s.plugins.erase(plugin);
        return form_.plugin_failed_status();
      }
    }
    auto slot = std::make_unique<DeviceSlot>(out_, d, lc.name, cfg.max_age);
    slot->index = s.devices.size();
    slot->tag = form_.tag(d);
    slot->cli_controls = form_.controls(d);
    slot->dev = lib->create(d.type, err);
    if (!slot->dev) {
      err = form_.device_key_error(d, "type", err);
      return form_.create_failed_status();
    }
    slot->controller = std::make_shared<SMDController>(&slot->sink);
    // The speed before the port opens; the transport also reads it for
    // every command's answer time-out.
    slot->dev->baud_rate = lc.baud;
    bool ok = false;
    try {
      ok = slot->dev->Init(slot->controller, d.data_id, form_.settings(d));
    } catch (const std::exception& e) {
      err = form_.device_error(d, std::string("the device failed on its configuration: ") + e.what());
      return 2;
    }
    // The driver reports success whatever its transport says of its own
    // settings; a refused address or time-out must not go unnoticed.
    std::string transport_error;
    std::string transport_key;
    if (const auto* t = dynamic_cast<const PMBusProtocol*>(slot->dev.get())) {
      transport_error = t->SettingsError();
      transport_key = t->SettingsErrorKey();
    }
    if (!transport_error.empty() && !transport_key.empty()) {
      err = form_.device_setting_error(d, transport_key, transport_error);
      return 2;
    }
    if (!ok || !transport_error.empty()) {
      err = form_.device_error(d, refused_configuration(d, transport_error));
      return 2;
    }
    slot->cache_path = form_.cache_path(cfg, d);
    if (!slot->cache_path.empty()) check_cache(d, slot->cache_path);
    s.devices.push_back(std::move(slot));
  }
  return 0;
}

}  // namespace site
