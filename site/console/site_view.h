#pragma once
// The view of a site file run (smd-host --site): every line names its
// device. On a terminal a screen of the site, one line per device with its
// health (a site of one device shows that device's screen and health);
// otherwise one line per round prefixed with the device's name, or JSON
// lines carrying "device" and the round's "health"; messages on standard
// error, one line each, so the journal keeps them whole.
#include <map>
#include <string>
#include <vector>

#include "site/console/status_out.h"
#include "site/console/device_screen.h"
#include "site/console/host_view.h"

namespace site {

class SiteView : public HostView {
 public:
  SiteView(int status_fd, site::StatusOut::Mode mode);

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
  std::string site_name_;
  std::vector<ShownDevice> devices_;  // as of the latest tick
  DeviceScreen one_;                  // the screen of a site of one device
  std::string message_;
  std::string lines_text_, lines_out_;  // a round's status lines, kept for their storage
};

// A JSON line with "device":NAME placed right after its "event" member
// (or first, when it has none).
std::string with_device(const std::string& json_line, const std::string& name);
// The same into out (replaced; its storage is kept).
void with_device(const std::string& json_line, const std::string& name, std::string& out);

}  // namespace site
