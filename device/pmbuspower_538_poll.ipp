// Poll cycle: RefreshStatus and process_payload.
//
// A round asks the AC distribution (when present), the rectifier modules and
// the DC distribution (when present) for their analog values; each group's
// switch status and alarm status are asked for only when the data flag of the
// group's answer says they changed, and always until a round has completed.
//
// cmd_state says which answer is awaited:
//   0 AC analog (0x40,0x41)   1 AC switch status (0x40,0x43)   2 AC alarms (0x40,0x44)
//   4 rectifier analog        5 rectifier status               6 rectifier alarms
//   7 DC analog (0x42,0x41)   8 DC alarms (0x42,0x44)
//   10 round complete; anything else: a control command is in flight.
// cmd_state is always set before the command is written.
//
// A status or alarm command stays owed from the moment it is written until
// its answer arrives here. Where the data flag (or a first round) asks for a
// command, an owed one is asked for as well: the unit cleared the change bit
// when it sent the lost answer, so the next flag no longer shows the change.
// With every answer arriving the owed set is empty whenever it is consulted,
// and the rounds are as the flags alone make them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <iostream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "record/le_field.h"

template <typename Data, unsigned int DataIdV>
bool pmbuspower_538<Data, DataIdV>::RefreshStatus() {
  // The serial level refuses while the port is closed or a command is in flight.
  if (!this->SMDSPDevice::RefreshStatus()) return false;

  // At most one round every two seconds. A clock set back leaves
  // last_round_time in the future: the negative age lets the round start, so
  // polling does not stop for as long as the clock lags behind.
  if (!this->last_round_time.is_special()) {
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    const int64_t age = static_cast<int64_t>((now - this->last_round_time).total_seconds());
    if (age >= 0 && age < 2) {
      this->host_state = 10;
      return false;
    }
  }

  if (has_ac) {
    this->cmd_state = 0;
    this->write_pmbus_cmd(0x40, 0x41, &cmd_data, 1);
  } else {
    this->cmd_state = 4;
    this->write_pmbus_cmd(0x41, 0x41);
  }
  return true;
}

template <typename Data, unsigned int DataIdV>
bool pmbuspower_538<Data, DataIdV>::process_payload() {
  const unsigned char* const a = this->answer;
  // Information bytes: the length word of bytes 4 and 5 (low byte first),
  // halved. Byte 6 is the data flag, the data follow from byte 7. An answer
  // without information bytes has no data flag: it is taken as 0 and nothing
  // is decoded.
  const int len = a ? ((static_cast<int>(a[4]) | (static_cast<int>(a[5]) << 8)) >> 1) : 0;
  const unsigned char flag = len >= 1 ? a[6] : 0;
  const bool valid = this->data_valid;

  // The owed-set bit of the status or alarm command a poll state awaits.
  auto owed_bit = [](int state) -> unsigned char {
    switch (state) {
      case 1: return kOwedAcStatus;
      case 2: return kOwedAcAlarm;
      case 5: return kOwedRcStatus;
      case 6: return kOwedRcAlarm;
      case 8: return kOwedDcAlarm;
      default: return 0;
    }
  };
  // This answer settles the command it answers.
  owed_commands &= static_cast<unsigned char>(~owed_bit(this->cmd_state));

  auto send_ac = [this, &owed_bit](int state, unsigned char cid2) {
    this->cmd_state = state;
    owed_commands |= owed_bit(state);
    this->write_pmbus_cmd(0x40, cid2, &cmd_data, 1);
    return true;
  };
  auto send_rc = [this, &owed_bit](int state, unsigned char cid2) {
    this->cmd_state = state;
    owed_commands |= owed_bit(state);
    this->write_pmbus_cmd(0x41, cid2);
    return true;
  };
  auto send_dc = [this, &owed_bit](int state, unsigned char cid2) {
    this->cmd_state = state;
    owed_commands |= owed_bit(state);
    if (this->protocol_ver == 0x21)
      this->write_pmbus_cmd(0x42, cid2, &cmd_data, 1);
    else
      this->write_pmbus_cmd(0x42, cid2);
    return true;
  };
  auto complete_round = [this]() {
    this->RoundDone();
    this->cmd_state = 10;
    this->Reset();
    return false;
  };
  // After the rectifier group: the DC group, or the end of the round.
  auto after_rectifiers = [&]() { return has_dc ? send_dc(7, 0x41) : complete_round(); };

  switch (this->cmd_state) {
    case 0:
      // A rejected AC analog answer ends the round here: nothing is sent.
      if (len < 1 || parse40_41(a + 7, len - 1) < 0) return true;
      if (!valid || (flag & 0x10) || owed(kOwedAcStatus)) return send_ac(1, 0x43);
      if (!valid || (flag & 0x01) || owed(kOwedAcAlarm)) return send_ac(2, 0x44);
      return send_rc(4, 0x41);

    case 1:
      if (len >= 1) parse40_43(a + 7, len - 1);
      // The switch-status answer's own flag decides on the alarm status.
      if (!valid || (flag & 0x01) || owed(kOwedAcAlarm)) return send_ac(2, 0x44);
      return send_rc(4, 0x41);

    case 2:
      if (len >= 1) parse40_44(a + 7, len - 1);
      return send_rc(4, 0x41);

    case 4: {
      // The analog answer's flag decides on both the status and the alarm
      // status of the modules.
      rc_data_flag = flag;
      const int r = len >= 1 ? parse41_41(a + 6, len) : -1;
      std::printf("41_43 %d vs %d\n", len, r);
      if (!valid || (rc_data_flag & 0x10) || owed(kOwedRcStatus)) return send_rc(5, 0x43);
      if (!valid || (rc_data_flag & 0x01) || owed(kOwedRcAlarm)) return send_rc(6, 0x44);
      return after_rectifiers();
    }

    case 5:
      if (len >= 1) parse41_43(a + 6, len);
      if (!valid || (rc_data_flag & 0x01) || owed(kOwedRcAlarm)) return send_rc(6, 0x44);
      return after_rectifiers();

    case 6:
      if (len >= 1) parse41_44(a + 6, len);
      return after_rectifiers();

    case 7: {
      // The byte after the flag counts the DC units in layout 2; in layout 1
      // it is the first byte of the DC voltage. It is printed either way.
      unsigned int units = 0;
      if (len >= 2) {
        units = a[7];
        std::cout << "pmbuspower_538 PMBUSPOWER_42_41 dc_number:" << units << std::endl;
      }
      bool layout_known = true;
      if (no_dc_number == -1) {
        // Layout 1 starts with the DC voltage, which lies between 40 and
        // 60 V; in layout 2 the unit count comes first. An answer too short
        // for the four bytes leaves the layout undetected.
        if (len >= 5) {
          norv::le_f32 first;
          first.set_bytes(a + 7);
          const float v = first.get();
          no_dc_number = (v > 40.0f && v < 60.0f) ? 1 : 2;
        } else {
          layout_known = false;
        }
      }
      if (layout_known) {
        if (no_dc_number == 1) {
          if (len >= 1) parse42_41(a + 7, len - 1);
        } else if (len >= 2) {
          const int r = parse42_41(a + 8, len - 2);
          // A rejected first unit leaves no position for the second one.
          if (units >= 2 && r >= 0 && r <= len - 2) parse42_41_2(a + 8 + r, len - 2 - r);
        }
      }
      if (!valid || (flag & 0x11) || owed(kOwedDcAlarm)) return send_dc(8, 0x44);
      return complete_round();
    }

    case 8:
      if (no_dc_number == 1) {
        if (len >= 1) parse42_44(a + 7, len - 1);
      } else if (len >= 2) {
        const unsigned int units = a[7];
        std::cout << "pmbuspower_538 PMBUSPOWER_42_44 dc_number:" << units << std::endl;
        const int r = parse42_44(a + 8, len - 2);
        if (units >= 2 && r >= 0 && r <= len - 2) parse42_44_2(a + 8 + r, len - 2 - r);
      }
      return complete_round();

    default:
      // Not a poll state: the acknowledgement of a control command.
      control_result = 1;
      return false;
  }
}
