/*
 * Turns each host callback into one SinkCall appended to calls, so the vector's order is the order
 * of arrival. Fields a callback does not set keep their defaults, and op tells which ones carry
 * meaning. Byte payloads are copied, so a record stays valid after the caller's buffer is gone.
 * The query methods filter this log without changing it.
 */
#include "tests/support/recording_sink.h"

#include <algorithm>

namespace norvtest {

bool RecordingSink::OnSendSP(unsigned int device_id, int data_id, const unsigned char* data,
                             unsigned int len, bool flag) {
  SinkCall c;
  c.op = "SendSP";
  c.device_id = device_id;
  c.data_id = data_id;
  // Null data leaves bytes empty whatever len says, so it is recorded like a zero-length payload.
  if (data) c.bytes.assign(data, data + len);
  c.flag = flag;
  calls.push_back(std::move(c));
  return true;
}

bool RecordingSink::OnSaveHistory(unsigned int device_id, const unsigned char* data,
                                  unsigned int len) {
  SinkCall c;
  c.op = "SaveDeviceHistory";
  c.device_id = device_id;
  if (data) c.bytes.assign(data, data + len);
  calls.push_back(std::move(c));
  return true;
}

bool RecordingSink::OnCheckThresholdBool(unsigned int device_id, int level, const std::string& key,
                                         const std::string& signal_id, const std::string& value,
                                         const std::string& name, bool outcome,
                                         unsigned short number) {
  SinkCall c;
  c.op = "CheckThresholdBool";
  c.device_id = device_id;
  c.level = level;
  c.key = key;
  c.signal_id = signal_id;
  c.value = value;
  c.name = name;
  // The outcome is only recorded; the device gets true back either way.
  c.flag = outcome;
  c.number = number;
  calls.push_back(std::move(c));
  return true;
}

bool RecordingSink::OnCheckAOReport(unsigned int device_id, const std::string& name, float value) {
  SinkCall c;
  c.op = "CheckAOReport";
  c.device_id = device_id;
  c.name = name;
  c.fvalue = value;
  calls.push_back(std::move(c));
  // The test chooses this result by setting the member before the device makes the call; it is
  // false by default.
  return ao_report_result;
}

bool RecordingSink::OnCheckThreshold(unsigned int device_id, const std::string& name,
                                     const std::string& text, float value, int flag) {
  SinkCall c;
  c.op = "CheckThreshold";
  c.device_id = device_id;
  c.name = name;
  c.value = text;
  c.fvalue = value;
  // The integer goes into level because SinkCall's flag is a bool, which would turn a 2 into true.
  c.level = flag;
  calls.push_back(std::move(c));
  return true;
}

bool RecordingSink::OnBatchCheckThreshold(unsigned int device_id,
                                          const std::vector<rule_value>& rules) {
  SinkCall c;
  c.op = "DoBatchCheckThreshold";
  c.device_id = device_id;
  c.rules = rules;
  calls.push_back(std::move(c));
  // Like the AO result, this is preset by the test and does not depend on the rules passed.
  return batch_result;
}

void RecordingSink::OnReset(unsigned int device_id) {
  SinkCall c;
  c.op = "Reset";
  c.device_id = device_id;
  calls.push_back(std::move(c));
}

void RecordingSink::OnFrameSent(unsigned int device_id, const unsigned char* bytes, std::size_t n) {
  SinkCall c;
  c.op = "FrameSent";
  c.device_id = device_id;
  c.bytes.assign(bytes, bytes + n);
  calls.push_back(std::move(c));
}

void RecordingSink::OnCommand(unsigned int device_id, unsigned char cid1, unsigned char cid2,
                              const unsigned char* data, std::size_t n) {
  SinkCall c;
  c.op = "Command";
  c.device_id = device_id;
  c.cid1 = cid1;
  c.cid2 = cid2;
  if (data) c.bytes.assign(data, data + n);
  calls.push_back(std::move(c));
}

void RecordingSink::OnAnswer(unsigned int device_id, unsigned char cid1, unsigned char rtn,
                             const unsigned char* info, std::size_t n) {
  SinkCall c;
  c.op = "Answer";
  c.device_id = device_id;
  c.cid1 = cid1;
  // The return code shares the field that holds cid2 for a command, so check op before reading it.
  c.cid2 = rtn;
  if (info) c.bytes.assign(info, info + n);
  calls.push_back(std::move(c));
}

void RecordingSink::OnTransportError(unsigned int device_id, TransportErrorKind kind,
                                     const std::string& detail) {
  SinkCall c;
  c.op = "TransportError";
  c.device_id = device_id;
  // The kind is stored as its name, so tests compare text rather than enum values.
  c.key = transport_error_name(kind);
  c.value = detail;
  calls.push_back(std::move(c));
}

// Returns copies, which outlive a later clear(). An op name that matches no record simply gives an
// empty result.
std::vector<SinkCall> RecordingSink::of(const std::vector<std::string>& ops) const {
  std::vector<SinkCall> out;
  for (const auto& c : calls)
    if (ops.empty() || std::find(ops.begin(), ops.end(), c.op) != ops.end()) out.push_back(c);
  return out;
}

// Works by exclusion: Command, FrameSent, Answer, SendSP yields just SendSP, and an op added later
// would appear here unless it is listed too.
std::vector<std::string> RecordingSink::device_ops() const {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.op != "FrameSent" && c.op != "Command" && c.op != "Answer" && c.op != "TransportError")
      out.push_back(c.op);
  return out;
}

// Answers are left out, so a return code is not mistaken for a cid2. The codes widen to int, so
// 0x40 compares and prints as 64 rather than as a character.
std::vector<std::pair<int, int>> RecordingSink::commands() const {
  std::vector<std::pair<int, int>> out;
  for (const auto& c : calls)
    if (c.op == "Command") out.emplace_back(c.cid1, c.cid2);
  return out;
}

}  // namespace norvtest
