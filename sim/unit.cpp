/*
 * Plays one simulated unit, turning a parsed command frame into a Reply of delayed byte pieces and
 * keeping the unit's state between commands. Unit::handle runs the path: tick applies events that
 * are due, a fault may be chosen, respond checks the frame and passes it to poll or control, and
 * the answer is encoded and shaped by the fault. Events and control commands change sys_ through
 * mutate, which raises the flag bits that poll later clears. Nothing here locks; the line service
 * calls tick and handle under its own mutex.
 */
#include "sim/unit.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace norvsim {
namespace {

// The status and alarm bytes of each group, to see what a change touched.
struct Signature {
  std::vector<uint8_t> status[3];
  std::vector<uint8_t> alarm[3];
};

// The length goes in first so that bytes cannot move between neighbouring lists unnoticed:
// {1},{2,3} gives 1 1 2 2 3, but {1,2},{3} gives 2 1 2 1 3.
void add(std::vector<uint8_t>& s, const std::vector<uint8_t>& b) {
  s.push_back(static_cast<uint8_t>(b.size()));
  s.insert(s.end(), b.begin(), b.end());
}

// Fixed-size arrays need no length byte, as their size is the same in both signatures compared.
template <std::size_t N>
void add(std::vector<uint8_t>& s, const std::array<uint8_t, N>& b) {
  s.insert(s.end(), b.begin(), b.end());
}

// Only the fields added here can raise a flag bit; a change to anything else in System goes
// unnoticed by mutate. The DC group adds no status bytes, so its status bit is never raised, which
// matches its start value in the constructor.
Signature signature(const System& sys) {
  Signature g;
  add(g.status[kAc], sys.ac.switches);
  add(g.status[kAc], sys.ac.user_status);
  for (const AcChannel& ch : sys.ac.channels) {
    add(g.alarm[kAc], ch.alarm);
    add(g.alarm[kAc], ch.run);
    add(g.alarm[kAc], ch.user_alarm);
  }
  add(g.alarm[kAc], sys.ac.tail_alarm);
  for (const Module& m : sys.rc.modules) {
    add(g.status[kRc], m.status);
    add(g.status[kRc], m.user_status);
    g.alarm[kRc].push_back(m.alarm);
    add(g.alarm[kRc], m.user_alarm);
  }
  for (const DcUnit& u : sys.dc.units) {
    g.alarm[kDc].push_back(u.alarm);
    add(g.alarm[kDc], u.alert_m);
    add(g.alarm[kDc], u.alert_p);
  }
  return g;
}

// The key is cid1 in the high byte and cid2 in the low one, so 0x41 and 0x45 give 0x4145. respond
// refuses whatever yields nullptr here, so a new command needs an entry in this table as well as a
// case in poll or control.
const char* command_name(uint8_t cid1, uint8_t cid2) {
  switch ((cid1 << 8) | cid2) {
    case 0x4041: return "AC analog values";
    case 0x4043: return "AC switch status";
    case 0x4044: return "AC alarm status";
    case 0x4141: return "rectifier analog values";
    case 0x4143: return "rectifier status";
    case 0x4144: return "rectifier alarm status";
    case 0x4145: return "rectifier control";
    case 0x414E: return "rectifier raw command";
    case 0x4241: return "DC analog values";
    case 0x4244: return "DC alarm status";
    case 0x4248: return "DC parameter";
    default: return nullptr;
  }
}

std::string hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
  return buf;
}

std::string float_text(float f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
  return buf;
}

}  // namespace

// The parameter is moved into sc_ and the other members read sc_, not sc. Members are initialised
// in the order of their declaration, so sc_ has to be declared ahead of them.
Unit::Unit(Scenario sc)
    : sc_(std::move(sc)),
      sys_(sc_.system),
      address_(sc_.address),
      // At start-up everything counts as changed: the host's first round
      // reads it all.
      flags_{static_cast<uint8_t>(kFlagStatus | kFlagAlarm),
             static_cast<uint8_t>(kFlagStatus | kFlagAlarm), kFlagAlarm},
      event_done_(sc_.events.size(), false),
      faults_(sc_.faults, sc_.seed) {}

// Returns false and leaves value untouched until a DC parameter command (0x42 0x48) has stored
// that parameter.
bool Unit::dc_param(uint8_t which, float& value) const {
  auto it = dc_params_.find(which);
  if (it == dc_params_.end()) return false;
  value = it->second;
  return true;
}

// Stamps the entry with the time of the latest tick and the unit's address, so callers leave both
// unset. The callback runs while the service holds its mutex and must not call Service::inspect,
// which locks the same one.
void Unit::emit(LogEntry e) {
  e.t = now_;
  e.unit = address_;
  if (log) log(e);
}

namespace {
// The command entry of a frame whose header could be read.
LogEntry command_entry(const yd1363::ParseResult& r) {
  const yd1363::Frame& f = r.frame;
  LogEntry cmd;
  cmd.kind = LogEntry::Command;
  cmd.ver = f.ver;
  cmd.adr = f.adr;
  cmd.cid1 = f.cid1;
  cmd.cid2 = f.cid2;
  cmd.has_info = r.error == yd1363::FrameError::None;
  cmd.info = f.info;
  if (const char* name = command_name(f.cid1, f.cid2)) cmd.text = name;
  if (r.error != yd1363::FrameError::None)
    cmd.text += std::string(cmd.text.empty() ? "" : ", ") + yd1363::frame_error_name(r.error);
  return cmd;
}
}  // namespace

// Shared by Unit::handle and by the service for addresses no unit has; the caller sets the time.
// Without a readable header only the error is reported. Otherwise the entry is that of a command
// with the address added, such as "AC analog values, for address 5".
LogEntry unclaimed_entry(const yd1363::ParseResult& r) {
  if (!r.header_ok) {
    LogEntry e;
    e.kind = LogEntry::Silent;
    e.text = std::string(yd1363::frame_error_name(r.error)) + ": " + r.detail;
    return e;
  }
  LogEntry cmd = command_entry(r);
  cmd.kind = LogEntry::Silent;
  cmd.text += (cmd.text.empty() ? "" : ", ") + std::string("for address ") + std::to_string(r.frame.adr);
  return cmd;
}

// Compares the signatures around the change and only ever sets bits; clearing is left to poll.
// Writing a value that was already there raises nothing, and neither does a field that is set and
// put back within one call.
template <typename F>
void Unit::mutate(F&& change) {
  const Signature before = signature(sys_);
  change();
  const Signature after = signature(sys_);
  for (int g = 0; g < 3; ++g) {
    if (before.status[g] != after.status[g]) flags_[g] |= kFlagStatus;
    if (before.alarm[g] != after.alarm[g]) flags_[g] |= kFlagAlarm;
  }
}

// Applies each event at most once, in list order, so a later event wins over an earlier one due in
// the same call. A negative round or time means that trigger is not used. The comparison is >=, so
// an event is still caught if its exact moment was passed.
void Unit::apply_events(bool by_round, double t) {
  for (std::size_t i = 0; i < sc_.events.size(); ++i) {
    if (event_done_[i]) continue;
    const Event& ev = sc_.events[i];
    const bool due = by_round ? (ev.round >= 0 && round_ >= ev.round)
                              : (ev.time_s >= 0 && t >= ev.time_s);
    if (!due) continue;
    // Marked before the fields are set and whatever their outcome, so an event with a bad field
    // reports it once instead of at every tick.
    event_done_[i] = true;
    std::string problems;
    mutate([&] {
      for (const Assignment& a : ev.set) {
        std::string err;
        // A field that fails does not stop the rest; the errors are joined into one log entry.
        if (!apply_assignment(sys_, a, err)) problems += (problems.empty() ? "" : "; ") + err;
      }
    });
    LogEntry e;
    e.kind = LogEntry::Event;
    e.round = round_;
    e.text = (ev.round >= 0 ? "round " + std::to_string(ev.round) : "at " + float_text(static_cast<float>(ev.time_s)) + " s") +
             (ev.note.empty() ? std::string() : ": " + ev.note) + " (" + std::to_string(ev.set.size()) +
             " fields)";
    emit(e);
    if (!problems.empty()) {
      LogEntry x;
      x.kind = LogEntry::Error;
      x.text = problems;
      emit(x);
    }
  }
}

void Unit::tick(double t) {
  // Time only moves forward; events due at second 0 apply at the first tick,
  // which comes before the first command is handled.
  if (t > now_) now_ = t;
  apply_events(false, now_);
}

// Tells whether this poll would start a new round, without changing anything. AC analog polls
// always do when the group is present; a rectifier analog poll does only if no AC one came since
// the last rectifier one. So AC, rectifier, AC, rectifier makes two rounds, and a host that then
// goes on with rectifier polls alone gets one round for each.
bool Unit::advances_round(uint8_t cid1, uint8_t cid2) const {
  if (cid2 != 0x41) return false;
  if (cid1 == 0x40) return sys_.ac.present;
  if (cid1 == 0x41) return sys_.rc.present && !ac_since_rc_;
  return false;
}

// The first check that fails decides the RTN: frame errors, then version, then whether the command
// is known and its group present. The address is not looked at, since handle has done so.
Unit::Answer Unit::respond(const yd1363::ParseResult& r) {
  Answer a;
  using yd1363::FrameError;
  switch (r.error) {
    case FrameError::None: break;
    case FrameError::BadChksum:
      a.rtn = yd1363::RTN_BAD_CHKSUM;
      a.text = r.detail;
      return a;
    case FrameError::BadLchksum:
      a.rtn = yd1363::RTN_BAD_LCHKSUM;
      a.text = r.detail;
      return a;
    default:
      // Other errors with a readable header: hex digits or a length that do
      // not make a command.
      a.rtn = yd1363::RTN_BAD_FORMAT;
      a.text = r.detail;
      return a;
  }
  const yd1363::Frame& f = r.frame;
  if (f.ver != sc_.version) {
    a.rtn = yd1363::RTN_BAD_VER;
    a.text = "version " + hex2(f.ver) + ", the unit speaks " + hex2(sc_.version);
    return a;
  }
  const char* name = command_name(f.cid1, f.cid2);
  const bool present = (f.cid1 == 0x40 && sys_.ac.present) || (f.cid1 == 0x41 && sys_.rc.present) ||
                       (f.cid1 == 0x42 && sys_.dc.present);
  if (name == nullptr || !present) {
    a.rtn = yd1363::RTN_BAD_CID2;
    a.text = name == nullptr ? "unknown command " + hex2(f.cid1) + " " + hex2(f.cid2)
                             : std::string(name) + ": the unit has no such group";
    return a;
  }
  // These three codes read; other commands with a name go to control, which refuses those it has
  // no branch for.
  if (f.cid2 == 0x41 || f.cid2 == 0x43 || f.cid2 == 0x44) return poll(f.cid1, f.cid2, f);
  return control(f.cid1, f.cid2, f);
}

// The data checks come first, so a refused poll neither starts a round nor clears a flag. Round
// events are applied before the answer is built: the poll that starts round 5 already shows what
// round 5 changed.
Unit::Answer Unit::poll(uint8_t cid1, uint8_t cid2, const yd1363::Frame& f) {
  Answer a;
  a.text = command_name(cid1, cid2);
  // Poll commands carry no data or one group byte (1, or 0xFF for all).
  if (f.info.size() > 1) {
    a.rtn = yd1363::RTN_BAD_FORMAT;
    a.text += ": " + std::to_string(f.info.size()) + " data bytes, expected 0 or 1";
    return a;
  }
  if (f.info.size() == 1 && f.info[0] != 0x01 && f.info[0] != 0xFF) {
    a.rtn = yd1363::RTN_BAD_DATA;
    a.text += ": data byte " + hex2(f.info[0]) + ", expected 0x01";
    return a;
  }
  // Has to run before ac_since_rc_ is updated below, because advances_round reads it.
  if (advances_round(cid1, cid2)) {
    ++round_;
    apply_events(true, now_);
  }
  if (cid2 == 0x41) {
    if (cid1 == 0x40) ac_since_rc_ = true;
    if (cid1 == 0x41) ac_since_rc_ = false;
  }
  const Group g = cid1 == 0x40 ? kAc : cid1 == 0x41 ? kRc : kDc;
  // Reading a group's status or alarm answer clears its bit; the answer
  // carries the flag as it stands after that read.
  if (cid2 == 0x43) flags_[g] &= static_cast<uint8_t>(~kFlagStatus);
  if (cid2 == 0x44) flags_[g] &= static_cast<uint8_t>(~kFlagAlarm);
  // Analog polls clear nothing, so their answers show the host which status and alarm reads are
  // still due, including bits raised by events of the round just started.
  const uint8_t flag = flags_[g];
  switch ((cid1 << 8) | cid2) {
    case 0x4041: a.info = info_ac_analog(sys_.ac, flag); break;
    case 0x4043: a.info = info_ac_status(sys_.ac, flag); break;
    case 0x4044: a.info = info_ac_alarm(sys_.ac, flag); break;
    case 0x4141: a.info = info_rc_analog(sys_.rc, flag); break;
    case 0x4143: a.info = info_rc_status(sys_.rc, flag); break;
    case 0x4144: a.info = info_rc_alarm(sys_.rc, flag); break;
    case 0x4241: a.info = info_dc_analog(sys_.dc, flag); break;
    case 0x4244: a.info = info_dc_alarm(sys_.dc, flag); break;
    default:
      a.rtn = yd1363::RTN_BAD_CID2;  // DC status (0x42, 0x43): the DC group has none
      a.text = "unknown command " + hex2(cid1) + " " + hex2(cid2);
      return a;
  }
  if (cid2 == 0x41) a.text += ", round " + std::to_string(round_);
  return a;
}

// Each branch checks its data before changing anything and returns early on a refusal. Accepted
// commands reach the common end, which records and logs them and answers with the group's flag
// byte.
Unit::Answer Unit::control(uint8_t cid1, uint8_t cid2, const yd1363::Frame& f) {
  Answer a;
  a.text = command_name(cid1, cid2);
  const Group g = cid1 == 0x41 ? kRc : kDc;
  ControlRecord rec;
  rec.cid1 = cid1;
  rec.cid2 = cid2;
  rec.data = f.info;
  // This helper and the next only fill in the answer; the branch itself must still return.
  auto wrong_length = [&](std::size_t want) {
    a.rtn = yd1363::RTN_BAD_FORMAT;
    a.text += ": " + std::to_string(f.info.size()) + " data bytes, expected " + std::to_string(want);
  };
  auto bad_data = [&](const std::string& why) {
    a.rtn = yd1363::RTN_BAD_DATA;
    a.text += ": " + why;
  };

  if (cid1 == 0x41 && cid2 == 0x4E) {
    if (f.info.size() != 7) {
      wrong_length(7);
      return a;
    }
    // The seven bytes are recorded and logged but change nothing in sys_.
    rec.text = "raw rectifier command " + hex_bytes(f.info);
  } else if (cid1 == 0x41 && cid2 == 0x45) {
    if (f.info.size() != 2) {
      wrong_length(2);
      return a;
    }
    const uint8_t cmd = f.info[0];
    const uint8_t arg = f.info[1];
    if (cmd == 0xE5 || cmd == 0xE6) {
      // Module on (0xE5) or off (0xE6); the argument is the module number.
      if (arg < 1 || arg > 3 || arg > sys_.rc.modules.size()) {
        bad_data("module " + std::to_string(arg) + " cannot be switched (1 to 3, " +
                 std::to_string(sys_.rc.modules.size()) + " modules)");
        return a;
      }
      const uint8_t off = cmd == 0xE6 ? 1 : 0;
      // Module numbers start at 1. The check above keeps the index inside the list: with two
      // modules, 3 is refused although it is within 1 to 3, and 0 never gets here.
      mutate([&] { sys_.rc.modules[arg - 1].status[0] = off; });
      rec.text = "module " + std::to_string(arg) + (off ? " switched off" : " switched on");
    } else if (cmd == 0x1F || cmd == 0x10 || cmd == 0x11) {
      // Charge mode of every module: float, equalise, test.
      const uint8_t mode = cmd == 0x1F ? 0 : cmd == 0x10 ? 1 : 2;
      mutate([&] {
        for (Module& m : sys_.rc.modules) m.status[2] = mode;
      });
      // The argument is reported only; it has no effect on the mode.
      rec.text = std::string("modules to ") + (mode == 0 ? "float" : mode == 1 ? "equalise" : "test") +
                 " charge (argument " + std::to_string(arg) + ")";
    } else {
      bad_data("command byte " + hex2(cmd) + " unknown");
      return a;
    }
  } else if (cid1 == 0x42 && cid2 == 0x48) {
    if (f.info.size() != 5) {
      wrong_length(5);
      return a;
    }
    const uint8_t which = f.info[0];
    if (which != 0xDC && which != 0xDB) {
      bad_data("parameter " + hex2(which) + " unknown (0xDC or 0xDB)");
      return a;
    }
    Value v{};
    v.set_bytes(f.info.data() + 1);
    const float x = v.get();
    // Refuses infinities as well as NaN, so dc_param only hands out finite values.
    if (!std::isfinite(x)) {
      bad_data("the value is not a number");
      return a;
    }
    // Kept outside sys_, so no flag bit changes; sending the parameter again replaces the value.
    dc_params_[which] = x;
    rec.text = "DC parameter " + hex2(which) + " set to " + float_text(x);
  } else {
    a.rtn = yd1363::RTN_BAD_CID2;
    a.text = "unknown command " + hex2(cid1) + " " + hex2(cid2);
    return a;
  }
  controls_.push_back(rec);
  LogEntry e;
  e.kind = LogEntry::Control;
  e.cid1 = cid1;
  e.cid2 = cid2;
  e.text = rec.text;
  emit(e);
  a.text += ": " + rec.text;
  // Read after the change, so switching off a running module answers with the rectifier status bit
  // already set. It stays set until the host polls the status.
  a.info.push_back(flags_[g]);
  return a;
}

// An empty Reply means silence on the line. The tick comes first so that the command meets the
// state as it is at time t.
Reply Unit::handle(const yd1363::ParseResult& r, double t) {
  tick(t);
  if (!r.header_ok || r.frame.adr != address_) {
    LogEntry e = unclaimed_entry(r);
    if (r.header_ok) e.round = round_;
    emit(e);
    return Reply{};
  }
  const yd1363::Frame& f = r.frame;
  LogEntry cmd = command_entry(r);
  // The round before this command takes effect; the answer's entry has the one after it. An AC
  // poll that starts round 5 is logged with 4, its answer with 5.
  cmd.round = round_;
  emit(cmd);

  // poll counts the round up only later, so it is worked out ahead here: a fault meant for round 5
  // must already hit the poll that starts round 5, while round_ is still 4.
  const int round_then = advances_round(f.cid1, f.cid2) ? round_ + 1 : round_;
  const Fault* fault = faults_.choose(f.cid1, f.cid2, round_then);
  if (fault != nullptr) {
    LogEntry e;
    e.kind = LogEntry::Fault;
    e.cid1 = f.cid1;
    e.cid2 = f.cid2;
    e.text = fault_kind_name(fault->kind);
    emit(e);
  }
  // A command lost on the line, or refused by an injected RTN, changes
  // nothing in the unit.
  if (fault != nullptr && fault->kind == FaultKind::NoAnswer) return Reply{};
  Answer ans;
  if (fault != nullptr && fault->kind == FaultKind::Rtn) {
    ans.rtn = fault->rtn;
    ans.text = "injected RTN";
  } else {
    ans = respond(r);
  }
  // Counts what the unit answered, whatever the fault then does to the bytes.
  if (ans.rtn == yd1363::RTN_OK) ++answered_ok_;
  const std::vector<uint8_t> frame =
      yd1363::encode_frame(f.ver, f.adr, f.cid1, ans.rtn, ans.info.data(), ans.info.size());
  Reply reply = faults_.shape(fault, frame);
  // The scenario's delay is added once, to the first piece, on top of any delay it already has.
  // Later pieces wait relative to the one before. A fault may leave no pieces, and front() on an
  // empty list is undefined.
  if (!reply.pieces.empty()) reply.pieces.front().delay_ms += sc_.reply_delay_ms;

  // Logs the answer as the unit made it, before any shaping by a fault.
  LogEntry e;
  e.kind = LogEntry::Answer;
  e.ver = f.ver;
  e.adr = f.adr;
  e.cid1 = f.cid1;
  e.rtn = ans.rtn;
  e.round = round_;
  e.has_info = true;
  e.info = ans.info;
  e.text = ans.text;
  emit(e);
  return reply;
}

}  // namespace norvsim
