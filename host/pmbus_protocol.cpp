#include "host/pmbus_protocol.h"

#include <cstdio>
#include <cstdlib>

#include "host/host_sink.h"

PMBusProtocol::PMBusProtocol()
    : parser_([this](const yd1363::ParseResult& r) { OnFrame(r); }) {
  answer_buf_.reserve(6 + yd1363::kMaxInfoBytes);
}

PMBusProtocol::~PMBusProtocol() {}

int PMBusProtocol::process(unsigned char* data, unsigned int len) {
  answers_handed_ = 0;
  parser_.feed(data, len);
  return answers_handed_;
}

void PMBusProtocol::OnFrame(const yd1363::ParseResult& r) {
  if (!CommandInFlight()) {
    // Nobody asked: a late answer after its time-out, or line noise that
    // happened to look like a frame. Reported, never decoded.
    if (HostSink* s = sink())
      s->OnTransportError(data_id, "unexpected",
                          r.error == yd1363::FrameError::None
                              ? "answer while no command is in flight"
                              : std::string(yd1363::frame_error_name(r.error)) + ": " + r.detail);
    return;
  }
  if (r.error != yd1363::FrameError::None) {
    Fail("frame", std::string(yd1363::frame_error_name(r.error)) + ": " + r.detail);
    return;
  }
  const yd1363::Frame& f = r.frame;
  if (f.adr != address) {
    // Another unit's answer on a shared line: not ours, keep waiting.
    if (HostSink* s = sink()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "answer from address %u ignored", f.adr);
      s->OnTransportError(data_id, "address", buf);
    }
    return;
  }
  if (HostSink* s = sink()) s->OnAnswer(data_id, f.cid1, f.cid2, f.info.data(), f.info.size());
  if (f.cid2 != yd1363::RTN_OK) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "unit answered RTN 0x%02X", f.cid2);
    Fail("rtn", buf);
    return;
  }
  answer_buf_.assign(6 + f.info.size(), 0);
  answer_buf_[0] = f.ver;
  answer_buf_[1] = f.adr;
  answer_buf_[2] = f.cid1;
  answer_buf_[3] = f.cid2;
  answer_buf_[4] = static_cast<unsigned char>(f.lenid & 0xFF);
  answer_buf_[5] = static_cast<unsigned char>(f.lenid >> 8);
  std::copy(f.info.begin(), f.info.end(), answer_buf_.begin() + 6);
  answer = answer_buf_.data();
  AnswerArrived();
  ++answers_handed_;
  process_payload();
}

void PMBusProtocol::Fail(const std::string& kind, const std::string& detail) {
  last_error_kind = kind;
  last_error_detail = detail;
  process_error();
}

void PMBusProtocol::process_error() {
  if (HostSink* s = sink()) s->OnTransportError(data_id, last_error_kind, last_error_detail);
  EndCommand();
}

void PMBusProtocol::OnAnswerTimeout() {
  parser_.reset();
  char buf[96];
  std::snprintf(buf, sizeof buf, "no complete answer within the time-out (%d ms idle, %d ms total)",
                AnswerIdleTimeoutMs(), AnswerTotalTimeoutMs());
  Fail("timeout", buf);
}

void PMBusProtocol::OnPortFailure(const std::string& what) {
  parser_.reset();
  const bool was_in_flight = CommandInFlight();
  SMDSPDevice::OnPortFailure(what);
  if (HostSink* s = sink()) s->OnTransportError(data_id, "port", what);
  (void)was_in_flight;
}

namespace {
// A setting's number: the member's text through atoi, or fallback when missing.
int setting_int(const Json::Value& app, const char* key, int fallback) {
  const Json::Value& v = app[key];
  if (v.isNull()) return fallback;
  if (v.isString()) return std::atoi(v.asCString());
  // A number out of int's range is not a setting this transport can take.
  if (v.isInt()) return v.asInt();
  if (v.isNumeric()) return -1;
  return fallback;
}
}  // namespace

bool PMBusProtocol::InitSetting(const Json::Value& config) {
  settings_error_.clear();
  if (!config.isObject()) return true;
  const Json::Value& app = config["appSetting"];
  if (!app.isObject()) return true;
  const int adr = setting_int(app, "address", address);
  if (adr < 0 || adr > 255) {
    settings_error_ = "\"address\" must be a number from 0 to 255";
    return false;
  }
  address = static_cast<unsigned char>(adr);
  const int idle = setting_int(app, "timeout_ms", AnswerIdleTimeoutMs());
  if (idle <= 0) {
    settings_error_ = "\"timeout_ms\" must be a positive number of milliseconds";
    return false;
  }
  // The whole answer gets the idle time plus the longest frame's time on the
  // line (10 bits a byte), so a long answer that keeps arriving is not cut off.
  const int baud = baud_rate > 0 ? baud_rate : 9600;
  const long line_ms = static_cast<long>(yd1363::kMaxFrameChars) * 10L * 1000L / baud;
  SetAnswerTimeouts(idle, static_cast<int>(idle + line_ms));
  return true;
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2) {
  return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                   const unsigned char* data, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return -1;
  if (static_cast<std::size_t>(len) > yd1363::kMaxInfoBytes) return -1;
  const std::vector<unsigned char> frame =
      yd1363::encode_frame(protocol_ver, address, cid1, cid2, data, static_cast<std::size_t>(len));
  if (HostSink* s = sink()) s->OnCommand(data_id, cid1, cid2, data, static_cast<std::size_t>(len));
  // Whatever came before this command cannot be its answer: with
  // flush_input_on_send also the bytes already read behind the last answer.
  if (flush_input_on_send)
    parser_.discard_rest();
  else
    parser_.reset();
  if (!SendData(frame.data(), static_cast<unsigned int>(frame.size()))) return -1;
  return static_cast<int>(frame.size());
}
