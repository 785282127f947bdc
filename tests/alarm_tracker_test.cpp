// Alarm de-duplication by (key, signal ID, number).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/state/alarm_tracker.h"

using site::AlarmChange;
using site::AlarmTracker;

namespace {

struct Step {
  std::string key;
  std::string signal_id;
  unsigned number;
  bool active;
  AlarmChange expect;
  std::size_t active_after;
};

TEST(AlarmTracker, OnlyChangesAreNews) {
  const std::vector<Step> steps = {
      {"ac", "220600140010", 0, false, AlarmChange::None, 0},    // quiet from the start
      {"ac", "220600140010", 0, true, AlarmChange::Rose, 1},
      {"ac", "220600140010", 0, true, AlarmChange::None, 1},     // reported again each round
      {"ac", "220600140010", 1, true, AlarmChange::Rose, 2},     // another number: another alarm
      {"ac", "220600140011", 0, true, AlarmChange::Rose, 3},     // another signal ID
      {"dc", "220600140010", 0, true, AlarmChange::Rose, 4},     // another key
      {"ac", "220600140010", 0, false, AlarmChange::Cleared, 3},
      {"ac", "220600140010", 0, false, AlarmChange::None, 3},    // already clear
      {"ac", "220600140010", 0, true, AlarmChange::Rose, 4},     // rises again
  };
  AlarmTracker t;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(t.update(1, s.key, s.signal_id, "v", "name", s.active, s.number), s.expect)
        << "step " << i;
    EXPECT_EQ(t.active_count(), s.active_after) << "step " << i;
  }
}

TEST(AlarmTracker, ActiveListIsOrderedAndCarriesTheLatestReport) {
  AlarmTracker t;
  t.update(1, "p40_44_1", "s", "1", "first name", true, 5);
  t.update(1, "norvRC_0", "s", "1", "module", true, 2);
  t.update(1, "p40_44_1", "s", "3", "later name", true, 5);  // same alarm, new value text
  t.update(2, "p40_44_1", "s", "3", "later name", true, 5);  // and a new level
  const auto a = t.active();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].id.key, "norvRC_0");
  EXPECT_EQ(a[1].id.key, "p40_44_1");
  EXPECT_EQ(a[1].value, "3");
  EXPECT_EQ(a[1].name, "later name");
  EXPECT_EQ(a[1].level, 2);
  EXPECT_TRUE(a[1].active);
}

}  // namespace
