#pragma once
#include <string>
#include <vector>

#include <json/json.h>

#include "host/smd_api.h"
#include "host/smd_spdevice.h"
#include "host/transport_error.h"
#include "host/yd1363_frame.h"

// The YD/T 1363.3 transport: frames commands and checks answers. Every good
// answer with RTN 0 is laid out in `answer` and handed to process_payload:
//   bytes 0..3  VER, ADR, CID1, RTN
//   bytes 4, 5  LENID, low byte first (INFO bytes = LENID >> 1)
//   bytes 6..   INFO
// A bad frame, an RTN other than 0 and a time-out go to process_error and end
// the command in flight. An answer from another address or with another CID1
// than the command in flight's is not its answer: reported as a transport
// error (TransportErrorKind::Address, ::Unexpected) and not handed on; the command goes on
// waiting within its time-out. A late answer of the same group (same CID1)
// cannot be told from the right one.
class SMD_API PMBusProtocol : public SMDSPDevice {
 public:
  PMBusProtocol();
  ~PMBusProtocol() override;

  // Finds answers in the bytes from the line.
  int process(unsigned char* data, unsigned int len) override;
  // One good answer is in `answer`.
  virtual bool process_payload() = 0;
  // The command in flight failed: last_error_kind / last_error_detail say why.
  virtual void process_error();

  // Transport settings under "appSetting": "address" (the unit's address,
  // 0 to 255, default 1) and "timeout_ms" (the most time without a byte from
  // the unit before an answer counts as missing, 1 to kMaxTimeoutMs,
  // default 1000), each as text holding a decimal whole number (or as a JSON
  // whole number). Anything else is refused: false, with SettingsError()
  // saying why, and the settings stay as they were. The whole answer may
  // take longer than timeout_ms: the longest frame's time on the line at the
  // baud_rate in force when a command is sent is added.
  bool InitSetting(const Json::Value& config) override;

  static constexpr int kMaxTimeoutMs = 60000;

  // Why the last InitSetting refused the transport settings; empty when it
  // took them. The device levels above may not pass the refusal on, so the
  // host asks here.
  const std::string& SettingsError() const { return settings_error_; }
  // The key under "appSetting" that SettingsError() is about ("address",
  // "timeout_ms"), so the host can say where in a file it stands.
  const std::string& SettingsErrorKey() const { return settings_error_key_; }

  int write_pmbus_cmd(unsigned char cid1, unsigned char cid2);
  int write_pmbus_cmd(unsigned char cid1, unsigned char cid2, const unsigned char* data, int len);

  unsigned char* answer = nullptr;
  int cmd_state = 10;
  unsigned char protocol_ver = 0x20;
  unsigned char address = 1;

  // Set before process_error is called; transport_error_name(last_error_kind)
  // is the kind's text.
  TransportErrorKind last_error_kind = TransportErrorKind::Timeout;
  std::string last_error_detail;

 protected:
  // Ends the command in flight as its answer time-out does (reported as
  // TransportErrorKind::Timeout); the line's time-out hook calls it.
  void OnAnswerTimeout();

 private:
  void OnPortFailure(const std::string& what);
  void OnFrame(const yd1363::ParseResult& r);
  void Fail(TransportErrorKind kind, const std::string& detail);

  std::string settings_error_;
  std::string settings_error_key_;
  yd1363::FrameParser parser_;
  std::vector<unsigned char> answer_buf_;
  int answers_handed_ = 0;
  // CID1 of the command in flight (of the last one sent): an answer's CID1
  // must be the same.
  unsigned char cid1_in_flight_ = 0;
};
