#pragma once
// Alarm de-duplication as the host does it: the device reports the outcome
// of every rule every round; an alarm is identified by (key, signal ID,
// number) and only its changes are news: it rises when an active outcome
// comes for an alarm that was not active, and clears when an inactive
// outcome comes for one that was.
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace runner {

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
  // Takes one outcome; returns what changed.
  AlarmChange update(int level, const std::string& key, const std::string& signal_id,
                     const std::string& value, const std::string& name, bool active,
                     unsigned int number);
  // Active alarms in (key, signal ID, number) order, with the latest level,
  // value and name reported for each.
  std::vector<AlarmState> active() const;
  std::size_t active_count() const;

 private:
  std::map<AlarmId, AlarmState> alarms_;
};

}  // namespace runner
