#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "host/smd_api.h"
#include "host/smd_types.h"
#include "host/transport_error.h"

// Everything a device reports to the host reaches one sink, supplied by the
// program that embeds the framework (the site host shows and stores it, the
// tests record it). All calls come from the thread that drives the device.
class SMD_API HostSink {
 public:
  virtual ~HostSink();

  // Device reports.
  virtual bool OnSendSP(unsigned int device_id, int data_id, const unsigned char* data,
                        unsigned int len, bool flag);
  virtual bool OnSaveHistory(unsigned int device_id, const unsigned char* data, unsigned int len);
  virtual bool OnCheckThresholdBool(unsigned int device_id, int level, const std::string& key,
                                    const std::string& signal_id, const std::string& value,
                                    const std::string& name, bool outcome, unsigned short number);
  virtual bool OnCheckAOReport(unsigned int device_id, const std::string& name, float value);
  virtual bool OnCheckThreshold(unsigned int device_id, const std::string& name,
                                const std::string& text, float value, int flag);
  virtual bool OnBatchCheckThreshold(unsigned int device_id, const std::vector<rule_value>& rules);
  virtual void OnReset(unsigned int device_id);

  // Transport traffic.
  virtual void OnFrameSent(unsigned int device_id, const unsigned char* bytes, std::size_t n);
  virtual void OnCommand(unsigned int device_id, unsigned char cid1, unsigned char cid2,
                         const unsigned char* data, std::size_t n);
  virtual void OnAnswer(unsigned int device_id, unsigned char cid1, unsigned char rtn,
                        const unsigned char* info, std::size_t n);
  virtual void OnTransportError(unsigned int device_id, TransportErrorKind kind,
                                const std::string& detail);
};
