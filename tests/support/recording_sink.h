#pragma once
// A sink that records every host call of a device, with its arguments, in
// the order the calls came.
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_sink.h"

namespace norvtest {

struct SinkCall {
  std::string op;  // "SendSP", "SaveDeviceHistory", "CheckThresholdBool", "CheckAOReport",
                   // "CheckThreshold", "DoBatchCheckThreshold", "Reset", "FrameSent",
                   // "Command", "Answer", "TransportError"
  unsigned int device_id = 0;
  int data_id = 0;                  // SendSP
  std::vector<unsigned char> bytes;  // SendSP / SaveDeviceHistory record, frames, command data
  bool flag = false;                // SendSP flag, CheckThresholdBool outcome
  int level = 0;                    // CheckThresholdBool level, CheckThreshold flag
  std::string key, signal_id, value, name;  // CheckThresholdBool; name also for AO checks,
                                            // kind/detail of errors in key/value
  unsigned short number = 0;
  float fvalue = 0.0f;              // CheckAOReport / CheckThreshold
  std::vector<rule_value> rules;    // DoBatchCheckThreshold
  unsigned char cid1 = 0, cid2 = 0;  // Command (cid2 is RTN for Answer)
};

class RecordingSink : public HostSink {
 public:
  bool OnSendSP(unsigned int device_id, int data_id, const unsigned char* data, unsigned int len,
                bool flag) override;
  bool OnSaveHistory(unsigned int device_id, const unsigned char* data, unsigned int len) override;
  bool OnCheckThresholdBool(unsigned int device_id, int level, const std::string& key,
                            const std::string& signal_id, const std::string& value,
                            const std::string& name, bool outcome, unsigned short number) override;
  bool OnCheckAOReport(unsigned int device_id, const std::string& name, float value) override;
  bool OnCheckThreshold(unsigned int device_id, const std::string& name, const std::string& text,
                        float value, int flag) override;
  bool OnBatchCheckThreshold(unsigned int device_id, const std::vector<rule_value>& rules) override;
  void OnReset(unsigned int device_id) override;
  void OnFrameSent(unsigned int device_id, const unsigned char* bytes, std::size_t n) override;
  void OnCommand(unsigned int device_id, unsigned char cid1, unsigned char cid2,
                 const unsigned char* data, std::size_t n) override;
  void OnAnswer(unsigned int device_id, unsigned char cid1, unsigned char rtn,
                const unsigned char* info, std::size_t n) override;
  void OnTransportError(unsigned int device_id, TransportErrorKind kind,
                        const std::string& detail) override;

  // Calls whose op is one of ops (all calls when empty), in order.
  std::vector<SinkCall> of(const std::vector<std::string>& ops) const;
  // The op names in order, leaving out the transport traffic
  // (FrameSent, Command, Answer, TransportError).
  std::vector<std::string> device_ops() const;
  // The commands sent, as (cid1, cid2) pairs.
  std::vector<std::pair<int, int>> commands() const;
  void clear() { calls.clear(); }

  std::vector<SinkCall> calls;
  // Results handed back to the device.
  bool ao_report_result = false;
  bool batch_result = false;
};

}  // namespace norvtest
