#pragma once
// Control scheduling: the remote controls waiting at the control desk
// (asked by outputs on other threads) and a single-device run's --control
// carried out on the lines, one control at a time per line, between rounds,
// with nothing in flight on the line; a control ends when the device is
// idle again, and its outcome goes to its asker, the events and the view.
#include "site/state/control_desk.h"

namespace site {

struct DeviceSlot;
struct Site;
class LocalOutputs;

class ControlRunner {
 public:
  explicit ControlRunner(LocalOutputs& out) : out_(out) {}

  // Where the outputs ask for controls.
  ControlDesk& desk() { return desk_; }
  bool has_waiting() const { return desk_.has_waiting(); }
  // Starts the controls that may go now and ends those done at once.
  void run(Site& site);
  // Ends s's control: done (the unit answered or timed out) or stopped (the
  // site is stopped before the unit answered).
  void end(DeviceSlot& s, bool stopped);
  // The device's controls of the command line, queued once its first round
  // is in, ahead of any other.
  void queue_cli(DeviceSlot& s);

 private:
  LocalOutputs& out_;
  ControlDesk desk_;
};

}  // namespace site
