#pragma once
// A device alone on a line over an in-memory pair (SoloLine), and a
// norv_538 device on one wired to a recording sink (DeviceRig), with the
// test holding the unit's end of the line.
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "device/norv_538.h"
#include "host/line.h"
#include "host/port.h"
#include "host/smd_controller.h"
#include "host/smd_spdevice.h"
#include "host/yd1363_frame.h"
#include "tests/support/answer_builder.h"
#include "tests/support/json_text.h"
#include "tests/support/recording_sink.h"

namespace norvtest {

// A device alone on a line of its own over an in-memory pair, as a site's
// line seats it; the line is open. The test holds the unit's end and, with
// pump(), does what the site's loop does for the line, but gives no turns:
// the test starts the device's rounds itself.
class SoloLine {
 public:
  explicit SoloLine(SMDSPDevice& dev);

  // Waits up to wait_ms for input (no longer than until the answer
  // time-out of the device's command runs out), lets the line hand what
  // came to the device, and ends the device's command when its time-out
  // has run out. Returns the bytes read, -1 when the line is not open
  // (also when it failed here).
  int pump(int wait_ms);

  Line line;
  std::unique_ptr<Port> unit;  // the unit's end of the line

 private:
  SoloLine(SMDSPDevice& dev, std::pair<std::unique_ptr<Port>, std::unique_ptr<Port>> pair);
  SMDSPDevice& dev_;
};

class DeviceRig {
 public:
  // Creates the device, connects the line and opens the port. Init is not
  // called; call init() to configure.
  DeviceRig();
  ~DeviceRig();

  // Host initialisation (Init: thresholds, then InitSetting) with data id.
  bool init(const std::string& config_json, unsigned int id = 1);

  // Frames the device has written to the line since the last call, decoded.
  std::vector<yd1363::Frame> sent();
  // Writes an answer frame (RTN 0 unless given) to the device's line and lets
  // the device read it. Returns the number of answers the device handed on.
  int answer(unsigned char cid1, const Bytes& info, unsigned char rtn = 0);
  // Writes raw bytes to the device's line and lets the device read them.
  int feed(const std::vector<unsigned char>& bytes);
  // Lets the device read what is waiting (wait_ms at most).
  int pump(int wait_ms = 0);

  norv_538& dev() { return *dev_; }
  // The line the device is on, with the unit's end of it.
  SoloLine& line() { return solo_; }
  RecordingSink sink;
  std::shared_ptr<SMDController> controller;

 private:
  std::unique_ptr<norv_538> dev_;
  SoloLine solo_;
};

// Captures what is written to standard output (printf and std::cout alike)
// between construction and text().
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Stops capturing (once) and returns what was written.
  std::string text();

 private:
  bool active_ = true;
  std::string text_;
};

}  // namespace norvtest
