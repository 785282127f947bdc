#pragma once
// A norv_538 device wired to a recording sink and an in-memory line, with
// the test holding the unit's end of the line.
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "device/norv_538.h"
#include "host/smd_controller.h"
#include "host/yd1363_frame.h"
#include "tests/support/answer_builder.h"
#include "tests/support/json_text.h"
#include "tests/support/recording_sink.h"

namespace norvtest {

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
  RecordingSink sink;
  std::shared_ptr<SMDController> controller;
  std::unique_ptr<Port> unit;  // the unit's end of the line

 private:
  std::unique_ptr<norv_538> dev_;
  std::vector<unsigned char> pending_;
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
