#pragma once
#include <string>

#include <json/json.h>

#include "device/uni_data_device.h"
#include "host/pmbus_protocol.h"
#include "record/norv_538_data.h"

// The protocol driver of the -48 V DC power system: poll cycle, answer
// decoders, analog alarm rules, value queries and remote controls.
template <typename Data, unsigned int DataIdV>
class pmbuspower_538 : public UniDataDevice<Data, PMBusProtocol, DataIdV> {
 public:
  using Base = UniDataDevice<Data, PMBusProtocol, DataIdV>;

  pmbuspower_538() {
    this->baud_rate = 9600;
    this->protocol_ver = 0x20;
    // Drop stale input before each command: a late answer must not be taken
    // for the answer of the next command.
    this->flush_input_on_send = 1;
  }
  ~pmbuspower_538() override {}

  float Get_Value(unsigned int id, const std::string& key) const override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap,
                      int& out_len) override;
  bool InitSetting(const Json::Value& config) override;
  bool RefreshStatus() override;
  bool process_payload() override;
  void RunCheckThreshold() override;

  // AC distribution (0x40): data is the byte after the data flag.
  int parse40_41(const unsigned char* data, int len);
  int parse40_43(const unsigned char* data, int len);
  int parse40_44(const unsigned char* data, int len);
  // Rectifier modules (0x41): data is the data flag itself.
  int parse41_41(const unsigned char* data, int len);
  int parse41_43(const unsigned char* data, int len);
  int parse41_44(const unsigned char* data, int len);
  // DC distribution (0x42): data is the first byte of the unit's part.
  int parse42_41(const unsigned char* data, int len);
  int parse42_41_2(const unsigned char* data, int len);
  int parse42_44(const unsigned char* data, int len);
  int parse42_44_2(const unsigned char* data, int len);

  int control_result = -1;    // -1: last control unanswered; 1: answered
  unsigned char cmd_data = 1;  // data byte of AC (and, at 0x21, DC) commands
  unsigned char rc_data_flag = 0;  // data flag of the last rectifier analog answer
  bool has_ac = true;
  bool has_dc = false;
  int no_dc_number = -1;  // -1 detect; 1 no DC unit count byte; else count byte present
  bool has_a = true;
  bool has_b = true;
  bool has_c = true;
  int dc_i_adjust = 1;

 private:
  // Status and alarm commands sent but not yet answered. The unit clears a
  // group's change bit when it sends the status or alarm answer, so an
  // answer lost on the line would otherwise hide the change until the next
  // one: an owed command is asked for again in the next round, whatever the
  // data flags say, until its answer arrives.
  enum OwedCommand : unsigned char {
    kOwedAcStatus = 0x01,  // (0x40, 0x43)
    kOwedAcAlarm = 0x02,   // (0x40, 0x44)
    kOwedRcStatus = 0x04,  // (0x41, 0x43)
    kOwedRcAlarm = 0x08,   // (0x41, 0x44)
    kOwedDcAlarm = 0x10,   // (0x42, 0x44)
  };
  unsigned char owed_commands = 0;
  bool owed(OwedCommand c) const { return (owed_commands & c) != 0; }

  // One DC unit's part, written into the given sub-record.
  template <typename Dc>
  int parse_dc_analog(Dc& dc, const unsigned char* data, int len);
  template <typename Dc>
  int parse_dc_alarm(Dc& dc, const unsigned char* data, int len);
};

#include "device/pmbuspower_538_config.ipp"
#include "device/pmbuspower_538_ac.ipp"
#include "device/pmbuspower_538_rc.ipp"
#include "device/pmbuspower_538_dc.ipp"
#include "device/pmbuspower_538_poll.ipp"
#include "device/pmbuspower_538_alarms.ipp"
#include "device/pmbuspower_538_query.ipp"
#include "device/pmbuspower_538_control.ipp"
