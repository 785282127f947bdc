#pragma once
// A port that records everything crossing it into a line trace: the bytes
// written and read, each read/write with its time, the line's settings when
// it opens and when the parity changes, and opening and closing.
#include <memory>
#include <string>

#include "host/port.h"
#include "host/smd_api.h"
#include "host/trace_recorder.h"

namespace trace {

class SMD_API TracePort : public Port {
 public:
  // settings: the address and protocol version the device talks with; the
  // speed is taken from open() and the parity from set_parity().
  TracePort(std::unique_ptr<Port> inner, std::shared_ptr<TraceRecorder> recorder,
            const LineSettings& settings);
  ~TracePort() override;

  bool open(int baud) override;
  void close() override;
  bool is_open() const override { return inner_->is_open(); }
  bool write_all(const unsigned char* data, std::size_t n) override;
  ssize_t read_some(unsigned char* buf, std::size_t n) override;
  int fd() const override { return inner_->fd(); }
  bool set_parity(EnumParity parity) override;
  // The bytes dropped crossed the line too: they are read (and recorded)
  // until nothing is waiting.
  void discard_input() override;
  std::string describe() const override { return inner_->describe(); }

 private:
  std::unique_ptr<Port> inner_;
  std::shared_ptr<TraceRecorder> rec_;
  LineSettings settings_;
  bool recorded_open_ = false;  // the trace holds an Opened record not yet closed
};

}  // namespace trace
