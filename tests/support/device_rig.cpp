/*
 * Puts a device on one end of an in-memory port pair and does by hand what an event loop would:
 * wait, read, expire the command's time-out. DeviceRig builds on SoloLine: answer() encodes a
 * frame and passes it to feed(), which writes it at the unit's end and pumps once. sent() drains
 * and decodes the opposite direction. Received answers are counted from the sink's log, not from
 * the bytes read.
 */
#include "tests/support/device_rig.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <iostream>

namespace norvtest {

SoloLine::SoloLine(SMDSPDevice& dev) : SoloLine(dev, make_memory_pair()) {}

// The device is held by reference and must outlive this object.
SoloLine::SoloLine(SMDSPDevice& dev,
                   std::pair<std::unique_ptr<Port>, std::unique_ptr<Port>> pair)
    : line("memory", std::move(pair.first)), unit(std::move(pair.second)), dev_(dev) {
  line.AddDevice(&dev_);
  EXPECT_TRUE(line.Open()) << line.Error();
}

int SoloLine::pump(int wait_ms) {
  if (!line.IsOpen()) return -1;
  // A negative timeout would make poll() block without limit, so it becomes 0.
  int timeout = wait_ms < 0 ? 0 : wait_ms;
  const auto deadline = dev_.AnswerDeadline();
  // The cast drops fractions of a millisecond, hence the added 1: with 4.7 ms left, poll() gets 5
  // and does not wake just before the deadline.
  if (deadline != Line::Clock::time_point::max()) {
    // Wake up in time for the answer time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - Line::Clock::now())
                          .count() +
                      1;
    if (left < timeout) timeout = left < 0 ? 0 : static_cast<int>(left);
  }
  const long long before = line.counters().bytes_in;
  pollfd p{line.fd(), POLLIN, 0};
  if (::poll(&p, 1, timeout) > 0) line.OnReadable();
  // Reading can close the line; the byte count is then given up for -1.
  if (!line.IsOpen()) return -1;
  // The serial level's own check (what the device's RefreshStatus starts
  // with): a time-out that has run out ends the command; no round starts.
  dev_.SMDSPDevice::RefreshStatus();
  return static_cast<int>(line.counters().bytes_in - before);
}

// Member order matters: the sink exists before the controller that points to it, and the line is
// destroyed before its device.
DeviceRig::DeviceRig()
    : controller(std::make_shared<SMDController>(&sink)), dev_(new norv_538()), solo_(*dev_) {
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
  // The parser lives for one call, so an incomplete frame is not carried over to the next.
  yd1363::FrameParser parser([&](const yd1363::ParseResult& r) {
    EXPECT_EQ(r.error, yd1363::FrameError::None) << r.detail;
    if (r.error == yd1363::FrameError::None) frames.push_back(r.frame);
  });
  unsigned char buf[4096];
  for (;;) {
    const ssize_t n = solo_.unit->read_some(buf, sizeof buf);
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
  EXPECT_TRUE(solo_.unit->write_all(bytes.data(), bytes.size()));
  return pump(0);
}

// The line's -1 is dropped here; a closed line shows up as 0 answers.
int DeviceRig::pump(int wait_ms) {
  const int before = static_cast<int>(sink.of({"Answer"}).size());
  solo_.pump(wait_ms);
  return static_cast<int>(sink.of({"Answer"}).size()) - before;
}

// Flushing first keeps earlier buffered output out of the capture. GoogleTest allows one stdout
// capture at a time, so these objects must not overlap.
StdoutCapture::StdoutCapture() {
  std::cout.flush();
  std::fflush(stdout);
  testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() { text(); }

// The first call ends the capture; later calls, the destructor's included, find active_ false and
// reuse the stored text.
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
