#include "tests/support/device_rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

namespace norvtest {

DeviceRig::DeviceRig() : controller(std::make_shared<SMDController>(&sink)), dev_(new norv_538()) {
  auto pair = make_memory_pair();
  unit = std::move(pair.second);
  dev_->SetPort(std::move(pair.first));
  dev_->OpenPort();
  // Give the device the controller without touching its settings.
  dev_->Init(controller, 1, Json::Value(Json::objectValue));
  sink.clear();
}

DeviceRig::~DeviceRig() {}

bool DeviceRig::init(const std::string& config_json, unsigned int id) {
  return dev_->Init(controller, id, json(config_json));
}

std::vector<yd1363::Frame> DeviceRig::sent() {
  std::vector<yd1363::Frame> frames;
  yd1363::FrameParser parser([&](const yd1363::ParseResult& r) {
    EXPECT_EQ(r.error, yd1363::FrameError::None) << r.detail;
    if (r.error == yd1363::FrameError::None) frames.push_back(r.frame);
  });
  unsigned char buf[4096];
  for (;;) {
    const ssize_t n = unit->read_some(buf, sizeof buf);
    if (n <= 0) break;
    parser.feed(buf, static_cast<std::size_t>(n));
  }
  return frames;
}

int DeviceRig::answer(unsigned char cid1, const Bytes& info, unsigned char rtn) {
  return feed(yd1363::encode_frame(dev_->protocol_ver, dev_->address, cid1, rtn, info.data(),
                                   info.v.size()));
}

int DeviceRig::feed(const std::vector<unsigned char>& bytes) {
  EXPECT_TRUE(unit->write_all(bytes.data(), bytes.size()));
  return pump(0);
}

int DeviceRig::pump(int wait_ms) {
  const int before = static_cast<int>(sink.of({"Answer"}).size());
  dev_->PumpIO(wait_ms);
  return static_cast<int>(sink.of({"Answer"}).size()) - before;
}

StdoutCapture::StdoutCapture() {
  std::cout.flush();
  std::fflush(stdout);
  testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() { text(); }

std::string StdoutCapture::text() {
  if (active_) {
    std::cout.flush();
    std::fflush(stdout);
    text_ = testing::internal::GetCapturedStdout();
    active_ = false;
  }
  return text_;
}

}  // namespace norvtest
