#include "site/state/alarm_tracker.h"

namespace site {

AlarmChange AlarmTracker::look_up(int level, const std::string& key,
                                  const std::string& signal_id, const std::string& value,
                                  const std::string& name, bool active, unsigned int number) {
  auto it = alarms_.find(AlarmIdRef{key, signal_id, number});
  if (it == alarms_.end()) {
    // An alarm first seen inactive is no news; it is not kept either, so a
    // device that reports hundreds of quiet rules keeps the map small.
    if (!active) return AlarmChange::None;
    AlarmId id{key, signal_id, number};
    alarms_.emplace(id, AlarmState{id, level, value, name, true});
    return AlarmChange::Rose;
  }
  AlarmState& s = it->second;
  s.level = level;
  s.value = value;
  s.name = name;
  if (active) return AlarmChange::None;
  alarms_.erase(it);
  return AlarmChange::Cleared;
}

std::vector<AlarmState> AlarmTracker::active() const {
  std::vector<AlarmState> out;
  out.reserve(alarms_.size());
  for (const auto& kv : alarms_) out.push_back(kv.second);
  return out;
}

std::size_t AlarmTracker::active_count() const { return alarms_.size(); }

}  // namespace site
