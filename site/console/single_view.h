#pragma once
// The view of a single-device run (smd-host without --site): the bench
// host's forms. A screen of the device on a terminal; otherwise one line per
// round and per alarm change, or JSON lines; messages on standard error
// (on the screen's message line while a screen is shown).
#include <memory>
#include <string>

#include "site/console/status_out.h"
#include "site/console/device_screen.h"
#include "site/console/host_view.h"

namespace site {

class SingleView : public HostView {
 public:
  SingleView(int status_fd, site::StatusOut::Mode mode);

  void started(const std::string& site_name, std::size_t lines,
               const std::vector<ShownDevice>& devices) override;
  void note(const std::string& device, const std::string& msg) override;
  void round(std::size_t index, const std::string& device, site::RoundStatus& st,
             const DeviceHealth& health) override;
  void link_changed(std::size_t index, const std::string& device, const site::LinkStatus& before,
                    const site::LinkStatus& now, const std::string& msg,
                    const std::string& event_line) override;
  void control(std::size_t index, const std::string& device, const std::string& text,
               const std::string& json_line) override;
  void tick(const std::vector<ShownDevice>& devices) override;
  bool wants_ticks() const override { return screen(); }
  bool broken() const override { return out_.broken(); }
  void end() override;

 private:
  bool screen() const { return out_.mode() == site::StatusOut::Mode::Screen; }
  void redraw();

  site::StatusOut out_;
  DeviceScreen screen_;
  ShownDevice last_;  // the device as of the latest tick
  bool has_last_ = false;
};

// The screen's header of one device: "smd-host  TYPE  data id N  address A"
// and "line LINE".
std::string device_header(const ShownDevice& d);

}  // namespace site
