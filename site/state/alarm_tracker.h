#pragma once
// Alarm de-duplication as the host does it: the device reports the outcome
// of every rule every round; an alarm is identified by (key, signal ID,
// number) and only its changes are news: it rises when an active outcome
// comes for an alarm that was not active, and clears when an inactive
// outcome comes for one that was.
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace site {

struct AlarmId {
  std::string key;
  std::string signal_id;
  unsigned int number = 0;
  bool operator<(const AlarmId& o) const {
    return std::tie(key, signal_id, number) < std::tie(o.key, o.signal_id, o.number);
  }
  bool operator==(const AlarmId& o) const {
    return key == o.key && signal_id == o.signal_id && number == o.number;
  }
};

// An alarm's identity as a rule reports it, without copies of its texts:
// the tracker looks an outcome up by it, and copies the texts only for an
// alarm it keeps.
struct AlarmIdRef {
  const std::string& key;
  const std::string& signal_id;
  unsigned int number;
};
inline bool operator<(const AlarmId& a, const AlarmIdRef& b) {
  return std::tie(a.key, a.signal_id, a.number) < std::tie(b.key, b.signal_id, b.number);
}
inline bool operator<(const AlarmIdRef& a, const AlarmId& b) {
  return std::tie(a.key, a.signal_id, a.number) < std::tie(b.key, b.signal_id, b.number);
}

struct AlarmState {
  AlarmId id;
  int level = 0;
  std::string value;
  std::string name;
  bool active = false;
};

enum class AlarmChange { None, Rose, Cleared };

class AlarmTracker {
 public:
  // Takes one outcome; returns what changed. An inactive outcome while no
  // alarm is active (most of them, round after round) is answered at once.
  AlarmChange update(int level, const std::string& key, const std::string& signal_id,
                     const std::string& value, const std::string& name, bool active,
                     unsigned int number) {
    if (!active && alarms_.empty()) return AlarmChange::None;
    return look_up(level, key, signal_id, value, name, active, number);
  }
  // Active alarms in (key, signal ID, number) order, with the latest level,
  // value and name reported for each.
  std::vector<AlarmState> active() const;
  std::size_t active_count() const;

 private:
  AlarmChange look_up(int level, const std::string& key, const std::string& signal_id,
                      const std::string& value, const std::string& name, bool active,
                      unsigned int number);

  std::map<AlarmId, AlarmState, std::less<>> alarms_;
};

}  // namespace site
