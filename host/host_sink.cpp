/*
 * Default bodies for the sink's virtual methods, so a host overrides just the reports it wants.
 * They keep no state and ignore their arguments; those with a result return a constant.
 */
#include "host/host_sink.h"

// Defaults: accept every report and change nothing.
HostSink::~HostSink() {}
bool HostSink::OnSendSP(unsigned int, int, const unsigned char*, unsigned int, bool) { return true; }
bool HostSink::OnSaveHistory(unsigned int, const unsigned char*, unsigned int) { return true; }
bool HostSink::OnCheckThresholdBool(unsigned int, int, const std::string&, const std::string&,
                                    const std::string&, const std::string&, bool, unsigned short) {
  return true;
}
// False, where the two single threshold checks return true, so an override must not assume one
// common default.
bool HostSink::OnCheckAOReport(unsigned int, const std::string&, float) { return false; }
bool HostSink::OnCheckThreshold(unsigned int, const std::string&, const std::string&, float, int) {
  return true;
}
// False whatever the list holds, an empty one included.
bool HostSink::OnBatchCheckThreshold(unsigned int, const std::vector<rule_value>&) { return false; }
void HostSink::OnReset(unsigned int) {}
// The traffic hooks return nothing, so an override can observe but not answer with a verdict.
void HostSink::OnFrameSent(unsigned int, const unsigned char*, std::size_t) {}
void HostSink::OnCommand(unsigned int, unsigned char, unsigned char, const unsigned char*,
                         std::size_t) {}
void HostSink::OnAnswer(unsigned int, unsigned char, unsigned char, const unsigned char*,
                        std::size_t) {}
void HostSink::OnTransportError(unsigned int, TransportErrorKind, const std::string&) {}
