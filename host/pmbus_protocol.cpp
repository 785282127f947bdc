#include "host/pmbus_protocol.h"

#include <cstdio>
#include <string>

#include "host/host_sink.h"

PMBusProtocol::PMBusProtocol()
    : parser_([this](const yd1363::ParseResult& r) { OnFrame(r); }) {
  answer_buf_.reserve(6 + yd1363::kMaxInfoBytes);
  // Room on the line for the longest frame, whatever the speed.
  SetAnswerMaxChars(yd1363::kMaxFrameChars);
  SetLineHooks({[this] { OnAnswerTimeout(); },
                [this](const std::string& what) { OnPortFailure(what); }});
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
      s->OnTransportError(data_id, TransportErrorKind::Unexpected,
                          r.error == yd1363::FrameError::None
                              ? "answer while no command is in flight"
                              : std::string(yd1363::frame_error_name(r.error)) + ": " + r.detail);
    return;
  }
  if (r.error != yd1363::FrameError::None) {
    Fail(TransportErrorKind::Frame, std::string(yd1363::frame_error_name(r.error)) + ": " + r.detail);
    return;
  }
  const yd1363::Frame& f = r.frame;
  if (f.adr != address) {
    // Another unit's answer on a shared line: not ours, keep waiting.
    if (HostSink* s = sink()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "answer from address %u ignored", f.adr);
      s->OnTransportError(data_id, TransportErrorKind::Address, buf);
    }
    return;
  }
  if (f.cid1 != cid1_in_flight_) {
    // Another group's answer: a late one after an earlier command's
    // time-out, or one the line delayed. Decoding it as this command's would
    // put one group's values in another's place. Reported, and the command
    // goes on waiting for its own answer within its time-out, so a stray
    // frame costs nothing when the right answer follows.
    if (HostSink* s = sink()) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "answer with CID1 0x%02X while waiting for CID1 0x%02X ignored",
                    f.cid1, cid1_in_flight_);
      s->OnTransportError(data_id, TransportErrorKind::Unexpected, buf);
    }
    return;
  }
  if (HostSink* s = sink()) s->OnAnswer(data_id, f.cid1, f.cid2, f.info.data(), f.info.size());
  if (f.cid2 != yd1363::RTN_OK) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "unit answered RTN 0x%02X", f.cid2);
    Fail(TransportErrorKind::Rtn, buf);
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

void PMBusProtocol::Fail(TransportErrorKind kind, const std::string& detail) {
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
                AnswerIdleTimeoutMs(), CommandTotalTimeoutMs());
  Fail(TransportErrorKind::Timeout, buf);
}

void PMBusProtocol::OnPortFailure(const std::string& what) {
  // The port is closed already; a frame cut short by the failure is dropped.
  parser_.reset();
  if (HostSink* s = sink()) s->OnTransportError(data_id, TransportErrorKind::Port, what);
}

namespace {
// A setting's value as one line for a message, cut short when long. Lists
// and objects are named rather than written out, however deep they are.
std::string shown(const Json::Value& v) {
  std::string s;
  if (v.isString()) {
    s = Json::valueToQuotedString(v.asCString());
  } else if (v.isArray()) {
    s = "a list";
  } else if (v.isObject()) {
    s = "an object";
  } else {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    s = Json::writeString(b, v);
  }
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// Reads a whole number setting: text of decimal digits and nothing else, or a
// JSON whole number, within [lo, hi]. A missing key keeps value. On a refusal
// returns false with why.
bool read_whole_setting(const Json::Value& app, const char* key, long long lo, long long hi,
                        const char* unit, int& value, std::string& why) {
  const Json::Value& v = app[key];
  if (v.isNull()) return true;
  bool number = false;
  long long n = 0;
  if (v.isString()) {
    const std::string t = v.asString();
    number = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    // More digits than any limit has are out of range; no need to add them up.
    if (number && t.size() > 18)
      n = hi + 1;
    else if (number)
      n = std::stoll(t);
  } else if (v.isInt64()) {
    number = true;
    n = v.asInt64();
  } else if (v.isUInt64()) {
    number = true;
    n = hi + 1;
  }
  if (number && n >= lo && n <= hi) {
    value = static_cast<int>(n);
    return true;
  }
  why = std::string("\"") + key + "\" must be a whole number" + unit + " from " +
        std::to_string(lo) + " to " + std::to_string(hi) + ", not " + shown(v);
  return false;
}
}  // namespace

bool PMBusProtocol::InitSetting(const Json::Value& config) {
  settings_error_.clear();
  settings_error_key_.clear();
  if (!config.isObject()) return true;
  const Json::Value& app = config["appSetting"];
  if (!app.isObject()) return true;
  int adr = address;
  int idle = AnswerIdleTimeoutMs();
  if (!read_whole_setting(app, "address", 0, 255, "", adr, settings_error_)) {
    settings_error_key_ = "address";
    return false;
  }
  if (!read_whole_setting(app, "timeout_ms", 1, kMaxTimeoutMs, " of milliseconds", idle,
                          settings_error_)) {
    settings_error_key_ = "timeout_ms";
    return false;
  }
  address = static_cast<unsigned char>(adr);
  // The whole answer's bound follows the speed when each command is sent.
  SetAnswerIdleTimeout(idle);
  return true;
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2) {
  return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

int PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                   const unsigned char* data, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return -1;
  if (static_cast<std::size_t>(len) > yd1363::kMaxInfoBytes) return -1;
  // One buffer for the commands of the thread that drives the line, so a
  // command costs no allocation once warm.
  static thread_local std::vector<unsigned char> frame;
  yd1363::encode_frame(protocol_ver, address, cid1, cid2, data, static_cast<std::size_t>(len),
                       frame);
  if (HostSink* s = sink()) s->OnCommand(data_id, cid1, cid2, data, static_cast<std::size_t>(len));
  // Whatever came before this command cannot be its answer: with
  // flush_input_on_send also the bytes already read behind the last answer.
  if (flush_input_on_send)
    parser_.discard_rest();
  else
    parser_.reset();
  cid1_in_flight_ = cid1;
  if (!SendData(frame.data(), static_cast<unsigned int>(frame.size()))) return -1;
  return static_cast<int>(frame.size());
}
