// What the unit's status and alarm bytes in a record mean, in words; the
// same reading as the host's status screen. A byte of no known meaning is
// named with its value ("mode 0x07"), never dropped.
"use strict";

const UnitWords = (() => {
  function hex(what, v) {
    return what + " 0x" + (Number(v) & 0xff).toString(16).toUpperCase().padStart(2, "0");
  }

  function addOnce(list, word) {
    if (!list.includes(word)) list.push(word);
  }

  // A float of the record that the unit marked invalid (its four bytes all
  // equal and not zero), or one the host could not print as a number.
  function invalidValue(v) {
    if (v === null || v === undefined || typeof v !== "number" || !isFinite(v)) return true;
    const view = new DataView(new ArrayBuffer(4));
    view.setFloat32(0, v, true);
    const b0 = view.getUint8(0);
    return b0 !== 0 && view.getUint8(1) === b0 && view.getUint8(2) === b0 && view.getUint8(3) === b0;
  }

  // A rectifier module entry of the record: on/off, charge mode, current
  // limiting, fault, no response and the other alarms it reports.
  function module(m) {
    const status = m.status || [0, 0, 0];
    const user = m.p41_44 || [0, 0, 0, 0];
    const s = { power: "", charge: "", limiting: status[1] === 1, fault: false, noResponse: false, alarms: [] };
    // Status byte 0: 0 on, 1 off; byte 1: 0 not limiting, 1 limiting;
    // byte 2: 0 float charge, 1 equalise charge, 2 test.
    s.power = status[0] === 0 ? "on" : status[0] === 1 ? "off" : hex("status", status[0]);
    s.charge = status[2] === 0 ? "float" : status[2] === 1 ? "equalise" : status[2] === 2 ? "test" : hex("mode", status[2]);
    // The module's alarm byte (0 none, 1 fault) and its user-defined alarm
    // bytes: fault, fan, over-temperature, and 0xE2 in the fourth when the
    // module does not answer the unit.
    if (m.alarm === 1 || user[0] === 1) s.fault = true;
    if (m.alarm !== 0 && m.alarm !== 1) addOnce(s.alarms, hex("alarm", m.alarm));
    if (user[1] === 1) addOnce(s.alarms, "fan");
    if (user[2] === 1) addOnce(s.alarms, "over-temp");
    if (user[3] === 0xe2) s.noResponse = true;
    if (status[1] > 1) addOnce(s.alarms, hex("limit", status[1]));
    return s;
  }

  // Alarms of an AC input channel: the user-defined alarm bytes the device's
  // rules test, then its four alarm bytes when they are not all zero.
  function acChannel(c) {
    const rules = [
      [0, 5, "breaker tripped"], [2, 5, "surge arrester"],
      [3, 0xe1, "outage 1"], [4, 0xe1, "outage 2"], [5, 0xe1, "outage 3"],
      [6, 0xe3, "switch-over failed"], [7, 0xe2, "panel no response"],
    ];
    const user = c.p40_44 || [];
    const out = [];
    for (const [byte, value, word] of rules) if (user[byte] === value) out.push(word);
    const a = c.alarm || [0, 0, 0, 0];
    if (a.some((x) => x !== 0))
      out.push("alarm " + a.map((x) => (x & 0xff).toString(16).padStart(2, "0")).join(" "));
    return out;
  }

  // Alarms of a DC unit: its first alarm byte, then how many bytes of each
  // alarm-byte group are set.
  function dcUnit(d) {
    const out = [];
    if (d.alarm) out.push(hex("alarm", d.alarm));
    const group = (bytes, count, what) => {
      const n = Math.min(count || 0, (bytes || []).length);
      let set = 0;
      for (let i = 0; i < n; ++i) if (bytes[i]) ++set;
      if (set) out.push(set + " of " + count + " " + what);
    };
    group(d.alert_m, d.alert_m_count, "group alarms");
    group(d.alert_p, d.alert_p_count, "user alarms");
    return out;
  }

  // A DC sub-record that nothing has written (the second unit of a system
  // with one).
  function dcUnused(d) {
    if (!d) return true;
    for (const v of Object.values(d)) {
      if (Array.isArray(v)) {
        if (v.some((x) => x !== 0)) return false;
      } else if (v !== 0) {
        return false;
      }
    }
    return true;
  }

  return { module, acChannel, dcUnit, dcUnused, invalidValue };
})();

