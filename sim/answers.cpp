/*
 * Serialises the simulated power system into answer bytes. Each function starts a Writer with the
 * flag, appends fields in wire order and returns the collected bytes. Variable lists go out behind
 * a one-byte count, which tells the reader where the next field starts, so the order of the
 * appends is the format itself. The groups are only read, and no state is kept between calls.
 */
#include "sim/answers.h"

namespace norvsim {
namespace {

struct Writer {
  Info out;
  explicit Writer(uint8_t flag) { out.push_back(flag); }
  // The cast keeps the low 8 bits, so a count passed here must not exceed 255.
  void u8(std::size_t b) { out.push_back(static_cast<uint8_t>(b)); }
  void value(const Value& v) { out.insert(out.end(), v.b, v.b + 4); }
  void values(const std::vector<Value>& vs) {
    u8(vs.size());
    for (const Value& v : vs) value(v);
  }
  void bytes(const std::vector<uint8_t>& bs) {
    u8(bs.size());
    out.insert(out.end(), bs.begin(), bs.end());
  }
};

}  // namespace

Info info_ac_analog(const AcGroup& ac, uint8_t flag) {
  Writer w(flag);
  w.u8(ac.channels.size());
  for (const AcChannel& ch : ac.channels) {
    w.value(ch.a);
    w.value(ch.b);
    w.value(ch.c);
    w.value(ch.f);
    w.values(ch.user);
  }
  for (const Value& v : ac.tail) w.value(v);
  return w.out;
}

Info info_ac_status(const AcGroup& ac, uint8_t flag) {
  Writer w(flag);
  w.bytes(ac.switches);
  w.bytes(ac.user_status);
  return w.out;
}

Info info_ac_alarm(const AcGroup& ac, uint8_t flag) {
  Writer w(flag);
  w.u8(ac.channels.size());
  // The loop runs twice whatever the channel count. With one channel, the second pass writes six
  // zero bytes: four alarm bytes, X and U.
  for (std::size_t k = 0; k < 2; ++k) {
    if (k < ac.channels.size()) {
      const AcChannel& ch = ac.channels[k];
      w.out.insert(w.out.end(), ch.alarm.begin(), ch.alarm.end());
      w.bytes(ch.run);
      w.bytes(ch.user_alarm);
    } else {
      for (int i = 0; i < 4; ++i) w.u8(0);
      w.u8(0);  // X
      w.u8(0);  // U
    }
  }
  w.out.insert(w.out.end(), ac.tail_alarm.begin(), ac.tail_alarm.end());
  return w.out;
}

Info info_rc_analog(const RcGroup& rc, uint8_t flag) {
  Writer w(flag);
  w.value(rc.group_value);
  w.u8(rc.modules.size());
  for (const Module& m : rc.modules) {
    // Only the sent value is replaced: a module with value 8.2 and status[0] = 1 sends 0.0, keeps
    // 8.2 in the state, and still sends its user values.
    w.value(m.status[0] == 1 ? value_of(0.0f) : m.value);
    w.values(m.user);
  }
  return w.out;
}

Info info_rc_status(const RcGroup& rc, uint8_t flag) {
  Writer w(flag);
  w.u8(rc.modules.size());
  for (const Module& m : rc.modules) {
    w.out.insert(w.out.end(), m.status.begin(), m.status.end());
    w.bytes(m.user_status);
  }
  return w.out;
}

Info info_rc_alarm(const RcGroup& rc, uint8_t flag) {
  Writer w(flag);
  w.u8(rc.modules.size());
  for (const Module& m : rc.modules) {
    w.u8(m.alarm);
    w.bytes(m.user_alarm);
  }
  return w.out;
}

Info info_dc_analog(const DcGroup& dc, uint8_t flag) {
  Writer w(flag);
  // The byte is optional on the wire, so the host must expect the same form.
  if (dc.count_byte) w.u8(dc.units.size());
  for (const DcUnit& u : dc.units) {
    w.value(u.voltage);
    w.value(u.current);
    w.values(u.m);
    w.values(u.n);
    w.values(u.p);
    if (!dc.count_byte) break;  // without the count byte an answer carries one unit
  }
  return w.out;
}

Info info_dc_alarm(const DcGroup& dc, uint8_t flag) {
  Writer w(flag);
  if (dc.count_byte) w.u8(dc.units.size());
  for (const DcUnit& u : dc.units) {
    w.u8(u.alarm);
    w.bytes(u.alert_m);
    w.bytes(u.alert_p);
    if (!dc.count_byte) break;
  }
  return w.out;
}

}  // namespace norvsim
