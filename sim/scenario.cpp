/*
 * Reads a scenario, from a built-in text or a file, into a Scenario, and later writes an event's
 * stored changes into a System. load_scenario() picks the text, parse_scenario() parses it, and
 * parse_root() hands each section to its own reader. The readers report a problem by throwing a
 * JsonProblem through json_fail(); parse_scenario() and apply_assignment() turn it into an error
 * text and false. The equipment groups must be read before the events, because each event field is
 * resolved against the loaded groups to learn its kind and length. resolve() serves both ends:
 * read_assignment() checks with it, apply_assignment() finds the memory to write with it.
 */
#include "sim/scenario.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <json/json.h>

#include "common/json_read.h"

namespace norvsim {

// Builds an analog value from a number through Value::set(); marker_value() is the other way in,
// for byte patterns that are not meant as a number.
Value value_of(float f) {
  Value v{};
  v.set(f);
  return v;
}

// Fills the four bytes directly instead of going through a float. With four equal bytes the
// pattern reads the same in either byte order.
Value marker_value(uint8_t b) {
  Value v{};
  std::memset(v.b, b, 4);
  return v;
}

// Compares bytes, not floats, so invalid markers compare equal too. The marker FF FF FF FF is a
// NaN when read as a float, and a float comparison would call it different from itself.
bool same(const Value& x, const Value& y) { return std::memcmp(x.b, y.b, 4) == 0; }

// Gives the spelling used in scenario files. parse_faults() compares the "kind" text with these
// names, so changing one here changes what the files must say.
const char* fault_kind_name(FaultKind k) {
  switch (k) {
    case FaultKind::NoAnswer: return "no_answer";
    case FaultKind::BadChecksum: return "bad_checksum";
    case FaultKind::Truncated: return "truncated";
    case FaultKind::Noise: return "noise";
    case FaultKind::Split: return "split";
    case FaultKind::Rtn: return "rtn";
  }
  // Reached only for a value outside the listed kinds.
  return "?";
}

namespace {

using norv::check_keys;
using norv::expect_array;
using norv::expect_object;
using norv::index_path;
using norv::json_fail;
using norv::json_type_name;
using norv::key_path;
using norv::read_bool;
using norv::read_int;
using norv::read_text;
using norv::required;

// Gives 0 to 15, or -1 for a character that is not a hex digit, so a caller must test the result
// before it combines digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte: an integer 0..255 or a text "0xHH".
uint8_t read_byte(const Json::Value& v, const std::string& path) {
  // Text takes one or two hex digits after 0x or 0X: "0xE1" gives 14, then 14 * 16 + 1 = 225.
  // Other text, such as "225" without the prefix, ends in json_fail(), which throws, so the
  // integer check below is not reached for text.
  if (v.isString()) {
    const std::string s = v.asString();
    if (s.size() >= 3 && s.size() <= 4 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      int x = 0;
      bool ok = true;
      for (std::size_t i = 2; i < s.size(); ++i) {
        const int d = hex_digit(s[i]);
        // A bad digit counts as 0 just to finish the loop; ok then keeps the result from being
        // used.
        ok = ok && d >= 0;
        x = x * 16 + (d < 0 ? 0 : d);
      }
      if (ok) return static_cast<uint8_t>(x);
    }
    json_fail(path, "\"" + s + "\" is not a byte (an integer 0 to 255 or a text such as \"0xE1\")", &v);
  }
  // The type is checked rather than the value, so a real number is refused even when it is whole.
  // read_int() then applies the range, which makes the narrowing cast exact.
  if (v.type() != Json::intValue && v.type() != Json::uintValue)
    json_fail(path, std::string("expected a byte (0 to 255 or \"0xHH\"), got ") + json_type_name(v), &v);
  return static_cast<uint8_t>(read_int(v, path, 0, 255));
}

// An analog value: a number, or "invalid" / "invalid:HH" for the unit's
// invalid marker (four bytes 0x20, or four bytes HH).
Value read_value(const Json::Value& v, const std::string& path) {
  // Text is settled completely in this branch: it gives a marker or throws. A number written as
  // text, such as "53.5", is therefore refused.
  if (v.isString()) {
    const std::string s = v.asString();
    if (s == "invalid") return marker_value(0x20);
    // The length 10 is the 8 characters of "invalid:" plus two digits, so s[8] and s[9] exist.
    if (s.size() == 10 && s.compare(0, 8, "invalid:") == 0) {
      const int hi = hex_digit(s[8]);
      const int lo = hex_digit(s[9]);
      // The digits are tested for -1 before they are combined. 00 is refused because four zero
      // bytes are also the float 0.0, which could not be told from a real reading.
      if (hi >= 0 && lo >= 0 && (hi | lo) != 0)
        return marker_value(static_cast<uint8_t>(hi * 16 + lo));
    }
    json_fail(path, "\"" + s + "\" is not a value (a number, \"invalid\" or \"invalid:HH\" with HH not 00)", &v);
  }
  if (!v.isNumeric()) json_fail(path, std::string("expected a number, got ") + json_type_name(v), &v);
  const double d = v.asDouble();
  // The range is tested on the double, before the cast: converting a double beyond the float range
  // is undefined behaviour in C++. Very small numbers pass and may round to zero.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max())
    json_fail(path, "value does not fit a 32-bit float", &v);
  return value_of(static_cast<float>(d));
}

// Reads a group of variable length, up to max. The length is checked before any element is read,
// so an overlong array is reported as such and not by its first bad element. An empty array
// passes.
std::vector<Value> read_values(const Json::Value& v, const std::string& path, std::size_t max) {
  expect_array(v, path);
  if (v.size() > max)
    json_fail(path, std::to_string(v.size()) + " values, at most " + std::to_string(max), &v);
  std::vector<Value> out;
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) out.push_back(read_value(v[i], index_path(path, i)));
  return out;
}

// The byte counterpart of read_values(), with the same length rule; each element may be an integer
// or a "0xHH" text, as read_byte() takes them.
std::vector<uint8_t> read_bytes(const Json::Value& v, const std::string& path, std::size_t max) {
  expect_array(v, path);
  if (v.size() > max)
    json_fail(path, std::to_string(v.size()) + " bytes, at most " + std::to_string(max), &v);
  std::vector<uint8_t> out;
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) out.push_back(read_byte(v[i], index_path(path, i)));
  return out;
}

// For groups whose length is part of the type: N comes from the array passed as out, and a shorter
// list is refused rather than padded. If an element fails, the earlier ones are already stored;
// that does no harm since parse_scenario() drops its whole Scenario on an error.
template <std::size_t N>
void read_fixed_values(const Json::Value& v, const std::string& path, std::array<Value, N>& out) {
  expect_array(v, path);
  if (v.size() != N)
    json_fail(path, "expected exactly " + std::to_string(N) + " values, got " + std::to_string(v.size()), &v);
  for (Json::ArrayIndex i = 0; i < N; ++i) out[i] = read_value(v[i], index_path(path, i));
}

// The byte counterpart of read_fixed_values(), with N again taken from the destination array.
template <std::size_t N>
void read_fixed_bytes(const Json::Value& v, const std::string& path, std::array<uint8_t, N>& out) {
  expect_array(v, path);
  if (v.size() != N)
    json_fail(path, "expected exactly " + std::to_string(N) + " bytes, got " + std::to_string(v.size()), &v);
  for (Json::ArrayIndex i = 0; i < N; ++i) out[i] = read_byte(v[i], index_path(path, i));
}

// Fills the AC group. Every key is optional, and a missing one leaves the default of the struct in
// place. Groups held in vectors take any length up to kMaxSmallGroup, while alarm, tail and
// tail_alarm need their exact length.
void parse_ac(const Json::Value& v, const std::string& path, AcGroup& ac) {
  expect_object(v, path);
  check_keys(v, path, {"channels", "tail", "switches", "user_status", "tail_alarm"});
  // Being named in the file is what makes the group present, so an empty object is enough.
  // resolve() refuses event paths into a group that is not present.
  ac.present = true;
  if (v.isMember("channels")) {
    const Json::Value& chs = v["channels"];
    const std::string cp = key_path(path, "channels");
    expect_array(chs, cp);
    if (chs.size() > static_cast<unsigned>(kMaxAcChannels))
      json_fail(cp, std::to_string(chs.size()) + " channels, at most " + std::to_string(kMaxAcChannels), &chs);
    for (Json::ArrayIndex i = 0; i < chs.size(); ++i) {
      const Json::Value& c = chs[i];
      const std::string p = index_path(cp, i);
      expect_object(c, p);
      check_keys(c, p, {"a", "b", "c", "f", "user", "alarm", "run", "user_alarm"});
      // A fresh channel for each entry, so nothing carries over from the one before.
      AcChannel ch;
      if (c.isMember("a")) ch.a = read_value(c["a"], key_path(p, "a"));
      if (c.isMember("b")) ch.b = read_value(c["b"], key_path(p, "b"));
      if (c.isMember("c")) ch.c = read_value(c["c"], key_path(p, "c"));
      if (c.isMember("f")) ch.f = read_value(c["f"], key_path(p, "f"));
      if (c.isMember("user")) ch.user = read_values(c["user"], key_path(p, "user"), kMaxSmallGroup);
      if (c.isMember("alarm")) read_fixed_bytes(c["alarm"], key_path(p, "alarm"), ch.alarm);
      if (c.isMember("run")) ch.run = read_bytes(c["run"], key_path(p, "run"), kMaxSmallGroup);
      if (c.isMember("user_alarm"))
        ch.user_alarm = read_bytes(c["user_alarm"], key_path(p, "user_alarm"), kMaxSmallGroup);
      ac.channels.push_back(ch);
    }
  }
  if (v.isMember("tail")) read_fixed_values(v["tail"], key_path(path, "tail"), ac.tail);
  if (v.isMember("switches"))
    ac.switches = read_bytes(v["switches"], key_path(path, "switches"), kMaxSmallGroup);
  if (v.isMember("user_status"))
    ac.user_status = read_bytes(v["user_status"], key_path(path, "user_status"), kMaxSmallGroup);
  if (v.isMember("tail_alarm"))
    read_fixed_bytes(v["tail_alarm"], key_path(path, "tail_alarm"), ac.tail_alarm);
}

// Fills the rectifier group, expanding each entry of "modules" into one or more equal modules.
void parse_rc(const Json::Value& v, const std::string& path, RcGroup& rc) {
  expect_object(v, path);
  check_keys(v, path, {"group_value", "modules"});
  rc.present = true;
  if (v.isMember("group_value")) rc.group_value = read_value(v["group_value"], key_path(path, "group_value"));
  if (!v.isMember("modules")) return;
  const Json::Value& ms = v["modules"];
  const std::string mp = key_path(path, "modules");
  expect_array(ms, mp);
  for (Json::ArrayIndex i = 0; i < ms.size(); ++i) {
    const Json::Value& m = ms[i];
    const std::string p = index_path(mp, i);
    expect_object(m, p);
    check_keys(m, p, {"repeat", "value", "user", "status", "user_status", "alarm", "user_alarm"});
    Module mod;
    // An entry stands for this many equal modules. Event paths count the expanded modules: after
    // an entry with "repeat": 3, the next entry is modules[3], not modules[1].
    int repeat = 1;
    if (m.isMember("repeat")) repeat = static_cast<int>(read_int(m["repeat"], key_path(p, "repeat"), 1, kMaxModules));
    if (m.isMember("value")) mod.value = read_value(m["value"], key_path(p, "value"));
    if (m.isMember("user")) mod.user = read_values(m["user"], key_path(p, "user"), kMaxModuleUserValues);
    if (m.isMember("status")) read_fixed_bytes(m["status"], key_path(p, "status"), mod.status);
    if (m.isMember("user_status"))
      mod.user_status = read_bytes(m["user_status"], key_path(p, "user_status"), kMaxSmallGroup);
    if (m.isMember("alarm")) mod.alarm = read_byte(m["alarm"], key_path(p, "alarm"));
    if (m.isMember("user_alarm"))
      mod.user_alarm = read_bytes(m["user_alarm"], key_path(p, "user_alarm"), kMaxSmallGroup);
    // The limit holds for the expanded total, so it is tested before each insertion. repeat is
    // itself at most kMaxModules, which keeps the sum small and bounds what one entry can add. The
    // problem points at the entry that goes over.
    if (rc.modules.size() + static_cast<std::size_t>(repeat) > static_cast<std::size_t>(kMaxModules))
      json_fail(mp, "more than " + std::to_string(kMaxModules) + " modules", &m);
    rc.modules.insert(rc.modules.end(), static_cast<std::size_t>(repeat), mod);
  }
}

// Fills the DC group. Unlike the AC and rectifier groups it has a required key, "units", so an
// empty object is refused here.
void parse_dc(const Json::Value& v, const std::string& path, DcGroup& dc) {
  expect_object(v, path);
  check_keys(v, path, {"count_byte", "units"});
  dc.present = true;
  if (v.isMember("count_byte")) dc.count_byte = read_bool(v["count_byte"], key_path(path, "count_byte"));
  const std::string up = key_path(path, "units");
  const Json::Value& us = required(v, path, "units", "the DC distribution needs one or two units");
  expect_array(us, up);
  if (us.size() < 1 || us.size() > static_cast<unsigned>(kMaxDcUnits))
    json_fail(up, std::to_string(us.size()) + " units, expected 1 or 2", &us);
  for (Json::ArrayIndex i = 0; i < us.size(); ++i) {
    const Json::Value& u = us[i];
    const std::string p = index_path(up, i);
    expect_object(u, p);
    check_keys(u, p, {"voltage", "current", "m", "n", "p", "alarm", "alert_m", "alert_p"});
    DcUnit unit;
    if (u.isMember("voltage")) unit.voltage = read_value(u["voltage"], key_path(p, "voltage"));
    if (u.isMember("current")) unit.current = read_value(u["current"], key_path(p, "current"));
    if (u.isMember("m")) unit.m = read_values(u["m"], key_path(p, "m"), kMaxSmallGroup);
    if (u.isMember("n")) unit.n = read_values(u["n"], key_path(p, "n"), kMaxSmallGroup);
    if (u.isMember("p")) unit.p = read_values(u["p"], key_path(p, "p"), kMaxSmallGroup);
    if (u.isMember("alarm")) unit.alarm = read_byte(u["alarm"], key_path(p, "alarm"));
    if (u.isMember("alert_m")) unit.alert_m = read_bytes(u["alert_m"], key_path(p, "alert_m"), kMaxAlertM);
    if (u.isMember("alert_p")) unit.alert_p = read_bytes(u["alert_p"], key_path(p, "alert_p"), kMaxAlertP);
    dc.units.push_back(unit);
  }
  // Tested after the loop, when both count_byte and the number of units are known. With the count
  // byte, one unit is also allowed.
  if (!dc.count_byte && dc.units.size() != 1)
    json_fail(up, "two units need \"count_byte\": true (without it an answer carries one unit)", &us);
}

// ---- paths of fields, for events ----

// Where a path points: one value, one byte, or a run of them.
struct FieldRef {
  // Tells which pointer counts: values for kValue and kValues, bytes for kByte and kBytes. The
  // pointers lead into the System given to resolve(), so they hold only until one of its vectors
  // changes size or the System goes away. Use a FieldRef at once and do not store it.
  Assignment::Kind kind = Assignment::kValue;
  Value* values = nullptr;
  uint8_t* bytes = nullptr;
  // Number of elements behind the pointer: 1 for a single value or byte, the current length for a
  // group, which may be 0.
  std::size_t n = 0;
};

// One dot-separated part of a path: "modules[1]" becomes the name modules with index 1.
struct Segment {
  std::string name;
  long index = -1;  // -1: none
};

// Cuts a path into segments and checks only its form; whether the names and indexes exist is for
// resolve() to say. On false, out may already hold the segments before the bad one.
bool split_path(const std::string& path, std::vector<Segment>& out) {
  std::size_t i = 0;
  // The test is <= so that a trailing dot is caught: for "ac." i becomes 3, equal to the size, and
  // one more pass finds an empty segment and fails. For "ac" i also becomes 3, beyond the size of
  // 2, and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('.', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    Segment s;
    const std::size_t br = seg.find('[');
    if (br != std::string::npos) {
      // The bracket must close at the end of the segment and hold at least one character: "a[]"
      // has br = 1 and size 3, so 1 + 2 >= 3 refuses it.
      if (seg.back() != ']' || br + 2 >= seg.size()) return false;
      const std::string num = seg.substr(br + 1, seg.size() - br - 2);
      // Three digits at most, so x stays at 999 or below and cannot overflow.
      if (num.size() > 3) return false;
      long x = 0;
      for (char c : num) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + (c - '0');
      }
      s.index = x;
      seg = seg.substr(0, br);
    }
    if (seg.empty()) return false;
    s.name = seg;
    out.push_back(s);
    i = j + 1;
  }
  return !out.empty();
}

// Refers to a whole group of values; leaf() narrows it to one element when the path has an index.
FieldRef ref_values(Value* p, std::size_t n) {
  FieldRef r;
  r.kind = Assignment::kValues;
  r.values = p;
  r.n = n;
  return r;
}

FieldRef ref_bytes(uint8_t* p, std::size_t n) {
  FieldRef r;
  r.kind = Assignment::kBytes;
  r.bytes = p;
  r.n = n;
  return r;
}

// Resolves a path against a system; throws a JsonProblem with the path.
FieldRef resolve(System& sys, const std::string& path) {
  // Walks the segments from group to field. For "rectifier.modules[1].user_alarm[3]" it takes
  // module 1, then makes a reference to that module's user_alarm bytes, which leaf() narrows to
  // the byte at index 3. The problems thrown here carry no JSON position, since the function also
  // runs when no file is being read; parse_events() adds the position.
  std::vector<Segment> segs;
  if (!split_path(path, segs))
    json_fail(path, "not a field path (write it like \"ac.channels[0].a\" or \"rectifier.modules[1].user_alarm[3]\")", nullptr);
  auto no_index = [&](const Segment& s) {
    if (s.index >= 0) json_fail(path, "\"" + s.name + "\" takes no index", nullptr);
  };
  // Checks the sign before the cast to an unsigned size, so a missing index gets its own message
  // instead of an out-of-range one. The upper bound is the length in this scenario, not the
  // largest length the format allows.
  auto need_index = [&](const Segment& s, std::size_t size) -> std::size_t {
    if (s.index < 0) json_fail(path, "\"" + s.name + "\" needs an index, such as " + s.name + "[0]", nullptr);
    if (static_cast<std::size_t>(s.index) >= size)
      json_fail(path, "index " + std::to_string(s.index) + " of \"" + s.name + "\" is out of range (" +
                     std::to_string(size) + " in this scenario)", nullptr);
    return static_cast<std::size_t>(s.index);
  };
  // A field that is the last segment, maybe with an element index.
  auto leaf = [&](const Segment& s, FieldRef whole, bool scalar) -> FieldRef {
    // A scalar field is already a single element, so an index on it is an error and not a synonym
    // for [0].
    if (scalar) {
      no_index(s);
      return whole;
    }
    // Without an index the whole group is meant, and the kind stays kValues or kBytes. With one,
    // the kind changes to kValue or kByte, so the event must then give a single item instead of an
    // array. In an empty group every index is out of range.
    if (s.index < 0) return whole;
    const std::size_t k = need_index(s, whole.n);
    FieldRef r;
    r.n = 1;
    if (whole.kind == Assignment::kValues) {
      r.kind = Assignment::kValue;
      r.values = whole.values + k;
    } else {
      r.kind = Assignment::kByte;
      r.bytes = whole.bytes + k;
    }
    return r;
  };
  auto scalar_value = [](Value* p) {
    FieldRef r;
    r.kind = Assignment::kValue;
    r.values = p;
    r.n = 1;
    return r;
  };
  auto scalar_byte = [](uint8_t* p) {
    FieldRef r;
    r.kind = Assignment::kByte;
    r.bytes = p;
    r.n = 1;
    return r;
  };
  // Throws through json_fail(), so the code after a call to it does not run. The list of known
  // names is written out at each call and must be kept in step with the comparisons above it.
  auto unknown = [&](const std::string& what, const std::string& known) {
    json_fail(path, "\"" + what + "\" is not a field here (known: " + known + ")", nullptr);
  };

  const Segment& g = segs[0];
  no_index(g);
  if (g.name == "ac") {
    if (!sys.ac.present) json_fail(path, "the scenario has no AC distribution", nullptr);
    AcGroup& ac = sys.ac;
    if (segs.size() < 2) json_fail(path, "names a group, not a field", nullptr);
    const Segment& s = segs[1];
    if (s.name == "channels") {
      // The index is demanded before the number of segments is looked at, so "ac.channels" alone
      // is refused for its missing index. A path can therefore never stand for a whole channel or
      // the list of them, which keeps the number of channels out of reach of events.
      AcChannel& ch = ac.channels[need_index(s, ac.channels.size())];
      if (segs.size() != 3) json_fail(path, "expected a field of the channel, such as channels[0].a", nullptr);
      const Segment& f = segs[2];
      if (f.name == "a") return leaf(f, scalar_value(&ch.a), true);
      if (f.name == "b") return leaf(f, scalar_value(&ch.b), true);
      if (f.name == "c") return leaf(f, scalar_value(&ch.c), true);
      if (f.name == "f") return leaf(f, scalar_value(&ch.f), true);
      if (f.name == "user") return leaf(f, ref_values(ch.user.data(), ch.user.size()), false);
      if (f.name == "alarm") return leaf(f, ref_bytes(ch.alarm.data(), ch.alarm.size()), false);
      if (f.name == "run") return leaf(f, ref_bytes(ch.run.data(), ch.run.size()), false);
      if (f.name == "user_alarm")
        return leaf(f, ref_bytes(ch.user_alarm.data(), ch.user_alarm.size()), false);
      unknown(f.name, "a, b, c, f, user, alarm, run, user_alarm");
    }
    if (s.name != "tail" && s.name != "switches" && s.name != "user_status" && s.name != "tail_alarm")
      unknown(s.name, "channels, tail, switches, user_status, tail_alarm");
    // These fields hold plain values or bytes, so a path must end here; an element is named with
    // an index, not with a further segment.
    if (segs.size() != 2) json_fail(path, "\"" + s.name + "\" has no fields", nullptr);
    if (s.name == "tail") return leaf(s, ref_values(ac.tail.data(), ac.tail.size()), false);
    if (s.name == "switches") return leaf(s, ref_bytes(ac.switches.data(), ac.switches.size()), false);
    if (s.name == "user_status")
      return leaf(s, ref_bytes(ac.user_status.data(), ac.user_status.size()), false);
    if (s.name == "tail_alarm")
      return leaf(s, ref_bytes(ac.tail_alarm.data(), ac.tail_alarm.size()), false);
    unknown(s.name, "channels, tail, switches, user_status, tail_alarm");
  }
  if (g.name == "rectifier") {
    if (!sys.rc.present) json_fail(path, "the scenario has no rectifier group", nullptr);
    RcGroup& rc = sys.rc;
    if (segs.size() < 2) json_fail(path, "names a group, not a field", nullptr);
    const Segment& s = segs[1];
    if (s.name == "group_value") {
      if (segs.size() != 2) json_fail(path, "\"group_value\" has no fields", nullptr);
      return leaf(s, scalar_value(&rc.group_value), true);
    }
    if (s.name == "modules") {
      // A reference, not a copy: the returned pointers must lead into the System itself, or
      // apply_assignment() would write to a temporary.
      Module& m = rc.modules[need_index(s, rc.modules.size())];
      if (segs.size() != 3) json_fail(path, "expected a field of the module, such as modules[0].value", nullptr);
      const Segment& f = segs[2];
      if (f.name == "value") return leaf(f, scalar_value(&m.value), true);
      if (f.name == "user") return leaf(f, ref_values(m.user.data(), m.user.size()), false);
      if (f.name == "status") return leaf(f, ref_bytes(m.status.data(), m.status.size()), false);
      if (f.name == "user_status")
        return leaf(f, ref_bytes(m.user_status.data(), m.user_status.size()), false);
      if (f.name == "alarm") return leaf(f, scalar_byte(&m.alarm), true);
      if (f.name == "user_alarm")
        return leaf(f, ref_bytes(m.user_alarm.data(), m.user_alarm.size()), false);
      unknown(f.name, "value, user, status, user_status, alarm, user_alarm");
    }
    unknown(s.name, "group_value, modules");
  }
  if (g.name == "dc") {
    if (!sys.dc.present) json_fail(path, "the scenario has no DC distribution", nullptr);
    DcGroup& dc = sys.dc;
    if (segs.size() < 2) json_fail(path, "names a group, not a field", nullptr);
    const Segment& s = segs[1];
    if (s.name != "units") unknown(s.name, "units");
    // Here too the index is required, even when the group has a single unit:
    // "dc.units[0].voltage", not "dc.units.voltage".
    DcUnit& u = dc.units[need_index(s, dc.units.size())];
    if (segs.size() != 3) json_fail(path, "expected a field of the unit, such as units[0].voltage", nullptr);
    const Segment& f = segs[2];
    if (f.name == "voltage") return leaf(f, scalar_value(&u.voltage), true);
    if (f.name == "current") return leaf(f, scalar_value(&u.current), true);
    if (f.name == "m") return leaf(f, ref_values(u.m.data(), u.m.size()), false);
    if (f.name == "n") return leaf(f, ref_values(u.n.data(), u.n.size()), false);
    if (f.name == "p") return leaf(f, ref_values(u.p.data(), u.p.size()), false);
    if (f.name == "alarm") return leaf(f, scalar_byte(&u.alarm), true);
    if (f.name == "alert_m") return leaf(f, ref_bytes(u.alert_m.data(), u.alert_m.size()), false);
    if (f.name == "alert_p") return leaf(f, ref_bytes(u.alert_p.data(), u.alert_p.size()), false);
    unknown(f.name, "voltage, current, m, n, p, alarm, alert_m, alert_p");
  }
  unknown(g.name, "ac, rectifier, dc");
  // Not reached, since unknown() throws.
  return FieldRef{};
}

// Reads an event's value for the field it sets. Shapes stay as loaded, so a
// whole group must keep its length.
Assignment read_assignment(System& sys, const std::string& field, const Json::Value& v,
                           const std::string& path) {
  // Only the kind and length of the target are used; nothing is written to the system here. Each
  // event is thus checked against the groups as loaded, whatever the earlier events set.
  const FieldRef ref = resolve(sys, field);
  Assignment a;
  a.path = field;
  a.kind = ref.kind;
  switch (ref.kind) {
    case Assignment::kValue: a.value = read_value(v, path); break;
    case Assignment::kByte: a.byte = read_byte(v, path); break;
    case Assignment::kValues:
      // Two checks make the length exact: read_values() refuses more than ref.n, and the
      // comparison below refuses fewer.
      a.values = read_values(v, path, ref.n);
      if (a.values.size() != ref.n)
        json_fail(path, "expected " + std::to_string(ref.n) + " values (events keep a group's length)", &v);
      break;
    case Assignment::kBytes:
      a.bytes = read_bytes(v, path, ref.n);
      if (a.bytes.size() != ref.n)
        json_fail(path, "expected " + std::to_string(ref.n) + " bytes (events keep a group's length)", &v);
      break;
  }
  return a;
}

// Reads the events in file order, without sorting them by round or time. Each one gets its list of
// assignments checked now, so a bad path or value is reported at loading and not in the middle of
// a run.
void parse_events(const Json::Value& v, const std::string& path, Scenario& sc) {
  expect_array(v, path);
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
    const Json::Value& e = v[i];
    const std::string p = index_path(path, i);
    expect_object(e, p);
    check_keys(e, p, {"round", "time_s", "note", "set"});
    Event ev;
    const bool has_round = e.isMember("round");
    const bool has_time = e.isMember("time_s");
    // Equal flags mean both or neither were given; exactly one is needed.
    if (has_round == has_time) json_fail(p, "give either \"round\" or \"time_s\"", &e);
    if (has_round) ev.round = static_cast<int>(read_int(e["round"], key_path(p, "round"), 1, 1000000000));
    if (has_time) {
      const Json::Value& t = e["time_s"];
      // isNumeric() comes first so that asDouble() is asked only of a number. Writing !(x >= 0)
      // instead of x < 0 also refuses a NaN, for which both comparisons are false.
      if (!t.isNumeric() || !(t.asDouble() >= 0) || !std::isfinite(t.asDouble()))
        json_fail(key_path(p, "time_s"), "expected a number of seconds, 0 or more", &t);
      ev.time_s = t.asDouble();
    }
    if (e.isMember("note")) ev.note = read_text(e["note"], key_path(p, "note"), false);
    const std::string sp = key_path(p, "set");
    const Json::Value& set = required(e, p, "set", "the fields this event changes");
    expect_object(set, sp);
    if (set.empty()) json_fail(sp, "empty: the event changes nothing", &set);
    // JsonCpp returns member names in sorted order, not in file order. When one event sets both
    // "ac.tail" and "ac.tail[0]", the whole group is therefore stored first and the single element
    // after it.
    for (const std::string& field : set.getMemberNames()) {
      const std::string fp = sp + "[\"" + field + "\"]";
      try {
        ev.set.push_back(read_assignment(sc.system, field, set[field], fp));
      } catch (norv::JsonProblem& pe) {
        // Path errors name the field path; report where it stands in the file.
        if (pe.path == field) pe.path = fp;
        // resolve() has no JSON value to point at, so its problems get the one belonging to this
        // field. Problems from reading the value already carry their own position and keep it.
        if (!pe.where) pe.where = &set[field];
        throw;
      }
    }
    sc.events.push_back(ev);
  }
}

// Reads the faults in file order, which matters: FaultInjector::choose() tries them in that order
// and the first that fires wins. The parameters are checked whatever the kind, so a gap_ms on a
// noise fault must be in range although shape() does not use it there.
void parse_faults(const Json::Value& v, const std::string& path, Scenario& sc) {
  expect_array(v, path);
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
    const Json::Value& f = v[i];
    const std::string p = index_path(path, i);
    expect_object(f, p);
    check_keys(f, p, {"kind", "cid1", "cid2", "rate", "count", "from_round", "noise_bytes", "pieces",
                      "gap_ms", "rtn", "keep_percent", "note"});
    Fault ft;
    const std::string kp = key_path(p, "kind");
    const Json::Value& kv = required(f, p, "kind", "one of no_answer, bad_checksum, truncated, noise, split, rtn");
    const std::string kind = read_text(kv, kp, false);
    bool known = false;
    // The names come from fault_kind_name(), but the kinds are listed here, so a new kind must be
    // added to both before a file can use it.
    for (FaultKind k : {FaultKind::NoAnswer, FaultKind::BadChecksum, FaultKind::Truncated,
                        FaultKind::Noise, FaultKind::Split, FaultKind::Rtn}) {
      if (kind == fault_kind_name(k)) {
        ft.kind = k;
        known = true;
      }
    }
    if (!known) json_fail(kp, "\"" + kind + "\" is not a fault (no_answer, bad_checksum, truncated, noise, split, rtn)", &kv);
    if (f.isMember("cid1")) ft.cid1 = read_byte(f["cid1"], key_path(p, "cid1"));
    if (f.isMember("cid2")) ft.cid2 = read_byte(f["cid2"], key_path(p, "cid2"));
    if (f.isMember("rate")) {
      const Json::Value& r = f["rate"];
      // Written as a negated range so that a NaN fails as well.
      if (!r.isNumeric() || !(r.asDouble() >= 0.0 && r.asDouble() <= 1.0))
        json_fail(key_path(p, "rate"), "expected a number from 0 to 1", &r);
      ft.rate = r.asDouble();
    }
    // choose() takes a negative code as "any command". A fault with neither code would strike
    // answers of every kind, so the file has to ask for that by giving a rate; "rate": 1 is
    // accepted.
    if (ft.cid1 < 0 && ft.cid2 < 0 && !f.isMember("rate"))
      json_fail(p, "a fault needs a command (\"cid1\", \"cid2\") or a \"rate\"", &f);
    // A count of 0 means no limit, because choose() compares fired_ with the count only when it is
    // above 0.
    if (f.isMember("count")) ft.count = static_cast<int>(read_int(f["count"], key_path(p, "count"), 0, 1000000000));
    if (f.isMember("from_round"))
      ft.from_round = static_cast<int>(read_int(f["from_round"], key_path(p, "from_round"), 0, 1000000000));
    if (f.isMember("noise_bytes"))
      ft.noise_bytes = static_cast<int>(read_int(f["noise_bytes"], key_path(p, "noise_bytes"), 1, 256));
    // The lower bound also protects shape(), which divides by the number of pieces.
    if (f.isMember("pieces")) ft.pieces = static_cast<int>(read_int(f["pieces"], key_path(p, "pieces"), 2, 64));
    if (f.isMember("gap_ms")) ft.gap_ms = static_cast<int>(read_int(f["gap_ms"], key_path(p, "gap_ms"), 0, 10000));
    if (f.isMember("rtn")) {
      ft.rtn = read_byte(f["rtn"], key_path(p, "rtn"));
      if (ft.rtn == 0) json_fail(key_path(p, "rtn"), "0 is the normal answer, not an error", &f["rtn"]);
    }
    // With 1 to 99 percent the frame is meant to lose something but not everything. Rounding is
    // handled in shape(): 1 percent of 18 bytes gives 0, which it raises to 1.
    if (f.isMember("keep_percent"))
      ft.keep_percent = static_cast<int>(read_int(f["keep_percent"], key_path(p, "keep_percent"), 1, 99));
    // Checked to be text, but the text is not kept.
    if (f.isMember("note")) read_text(f["note"], key_path(p, "note"), false);
    sc.faults.push_back(ft);
  }
}

// Reads the top level in a fixed order, whatever the order in the file. Keys that are missing
// leave the defaults of Scenario.
void parse_root(const Json::Value& root, Scenario& sc) {
  if (!root.isObject())
    json_fail("", std::string("the scenario must be a JSON object, got ") + json_type_name(root), &root);
  check_keys(root, "", {"name", "description", "version", "address", "reply_delay_ms", "seed", "ac",
                        "rectifier", "dc", "events", "faults"});
  if (root.isMember("name")) sc.name = read_text(root["name"], "name", false);
  if (root.isMember("description")) sc.description = read_text(root["description"], "description", false);
  if (root.isMember("version")) {
    sc.version = read_byte(root["version"], "version");
    if (sc.version != 0x20 && sc.version != 0x21)
      json_fail("version", "the unit speaks 0x20 or 0x21", &root["version"]);
  }
  if (root.isMember("address")) sc.address = read_byte(root["address"], "address");
  if (root.isMember("reply_delay_ms"))
    sc.reply_delay_ms = static_cast<int>(read_int(root["reply_delay_ms"], "reply_delay_ms", 0, 10000));
  // The upper bound is 2^32 - 1, so the cast to uint32_t loses nothing.
  if (root.isMember("seed")) sc.seed = static_cast<uint32_t>(read_int(root["seed"], "seed", 0, 4294967295LL));
  // A null section counts as a missing one, so the group is left untouched and is not marked
  // present.
  if (root.isMember("ac") && !root["ac"].isNull()) parse_ac(root["ac"], "ac", sc.system.ac);
  if (root.isMember("rectifier") && !root["rectifier"].isNull())
    parse_rc(root["rectifier"], "rectifier", sc.system.rc);
  if (root.isMember("dc") && !root["dc"].isNull()) parse_dc(root["dc"], "dc", sc.system.dc);
  // Must stay after the three groups: the event fields are resolved against sc.system, and with
  // the groups still unread their paths would be refused.
  if (root.isMember("events")) parse_events(root["events"], "events", sc);
  if (root.isMember("faults")) parse_faults(root["faults"], "faults", sc);
}

}  // namespace

// False with the reason in err when the text is not valid JSON or not a valid scenario; origin
// names the text in that message.
bool parse_scenario(const std::string& text, const std::string& origin, Scenario& out,
                    std::string& err) {
  Json::Value root;
  if (!norv::parse_json_text(text, origin, norv::JsonDialect::Strict, root, err)) {
    err = norv::one_line(err);
    return false;
  }
  // Everything is read into a local Scenario and moved to out at the end, so on failure the
  // caller's scenario stays as it was.
  Scenario sc;
  try {
    parse_root(root, sc);
  } catch (const norv::JsonProblem& pe) {
    err = norv::problem_text(origin, text, pe);
    return false;
  }
  out = std::move(sc);
  return true;
}

bool load_scenario(const std::string& name_or_path, Scenario& out, std::string& err) {
  // An empty name selects the scenario called "default". Built-in names are looked up before the
  // file system, so a file with the same name as a built-in is not read under that name.
  const std::string name = name_or_path.empty() ? "default" : name_or_path;
  if (const char* text = builtin_scenario_text(name))
    return parse_scenario(text, "built-in scenario " + name, out, err);
  // Read as the site file reads its files: a FIFO or a device at the path is
  // refused at once rather than waited on.
  struct stat st {};
  // Only a path that does not exist gets the list of built-in names, as it may be a mistyped one.
  // Other stat() failures, such as a denied permission, go on to read_text_file(), which gives its
  // own reason.
  if (::stat(name.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    std::string names;
    for (const BuiltinScenario& b : builtin_scenarios()) names += std::string(names.empty() ? "" : ", ") + b.name;
    err = "scenario \"" + name + "\": no built-in scenario of that name (" + names +
          ") and no readable file";
    return false;
  }
  std::string text;
  if (!norv::read_text_file(name, text, err)) {
    err = norv::one_line(err);
    return false;
  }
  return parse_scenario(text, name, out, err);
}

// Resolves the path anew on each call, since an Assignment holds a path and no pointer; it can
// therefore be applied to any System of the same shape, also to a copy. All checks come before the
// write, so on false the system is unchanged. err is set only on failure.
bool apply_assignment(System& sys, const Assignment& a, std::string& err) {
  FieldRef ref;
  try {
    ref = resolve(sys, a.path);
  } catch (const norv::JsonProblem& pe) {
    err = pe.path + ": " + pe.what;
    return false;
  }
  // The kind was fixed when the event was read. It decides which member of the assignment holds
  // data, and also which pointer of ref is set, so a mismatch must stop here before either is
  // used.
  if (ref.kind != a.kind) {
    err = a.path + ": the value does not fit the field";
    return false;
  }
  switch (a.kind) {
    case Assignment::kValue: *ref.values = a.value; break;
    case Assignment::kByte: *ref.bytes = a.byte; break;
    case Assignment::kValues:
      // std::copy() writes through a bare pointer and knows no bound, so the length has to match
      // before it runs.
      if (a.values.size() != ref.n) {
        err = a.path + ": expected " + std::to_string(ref.n) + " values";
        return false;
      }
      std::copy(a.values.begin(), a.values.end(), ref.values);
      break;
    case Assignment::kBytes:
      // The same guard for bytes: a longer list would write past the group, a shorter one would
      // leave old bytes at its end.
      if (a.bytes.size() != ref.n) {
        err = a.path + ": expected " + std::to_string(ref.n) + " bytes";
        return false;
      }
      std::copy(a.bytes.begin(), a.bytes.end(), ref.bytes);
      break;
  }
  return true;
}

}  // namespace norvsim
