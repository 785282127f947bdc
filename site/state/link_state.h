#pragma once
// The state of the communication with the unit, as the host sees it: is it
// answering, silent (answer time-outs in a row) or answering without its
// rounds ever completing; when did the last round complete, and are the
// values on show too old to trust. Times come in from the caller, so the
// rules can be checked without waiting.
#include <chrono>
#include <string>

#include "common/clock_text.h"

namespace site {

enum class LinkState {
  Waiting,    // no round completed yet, and nothing wrong so far
  Answering,  // the last round completed
  Stalled,    // answer time-outs in a row: the unit is silent
  Failing,    // the unit answers, but rounds keep ending without completing
};

// "waiting", "answering", "stalled", "failing".
const char* link_state_name(LinkState s);

// One instant on both clocks: the steady one for ages, the wall one to show.
struct Moment {
  std::chrono::steady_clock::time_point mono{};
  norv::WallClock::time_point wall{};
  static Moment now();
};

struct LinkStatus {
  LinkState state = LinkState::Waiting;
  bool stale = false;            // values on show, and none from a round within max_age_s
  bool from_cache = false;       // the values on show came from the cache file
  int max_age_s = 15;
  int timeouts_in_row = 0;
  int failed_rounds_in_row = 0;
  bool has_since = false;        // stalled or failing: since when
  norv::WallClock::time_point since{};
  bool has_last_good = false;    // a round has completed
  norv::WallClock::time_point last_good{};
  long long last_good_age_s = 0;
  long long errors_total = 0;    // line errors since start-up
  std::string last_error;        // the latest line error or reason a round failed
};

class LinkTracker {
 public:
  // Rounds that fail this many times in a row make the unit "failing".
  static constexpr int kFailingAfter = 3;

  explicit LinkTracker(int max_age_s) : max_age_s_(max_age_s) {}
  int max_age() const { return max_age_s_; }

  // A poll round completed (its record was published).
  void round_completed(const Moment& at);
  // A poll round ended without completing; reason is the last line error.
  void round_failed(const Moment& at, const std::string& reason);
  // A record from the cache is on show (no round has produced it).
  void cache_shown();
  // A line error ("kind: detail"): counted, and kept as the latest.
  void line_error(const std::string& what);
  // The transport's count of answer time-outs in a row, and whether it takes
  // the unit for silent.
  void timeouts(const Moment& at, int in_row, bool stalled);

  LinkStatus status(const Moment& at) const;
  // The state alone, as status() names it.
  LinkState state() const;

 private:
  int max_age_s_;
  bool values_ = false;
  bool from_cache_ = false;
  bool has_last_good_ = false;
  Moment last_good_{};
  int timeouts_in_row_ = 0;
  bool stalled_ = false;
  Moment first_timeout_{};
  int failed_in_row_ = 0;
  Moment first_failure_{};
  long long errors_total_ = 0;
  std::string last_error_;
};

// What changed between two states, as one line for a person; empty when the
// change is not worth a message (only the age or the counts moved).
// retry_interval_s is told with a unit whose rounds do not complete.
std::string link_change_message(const LinkStatus& before, const LinkStatus& now,
                                int retry_interval_s);

// The screen's communication lines: the state (and since when), time-outs in
// a row, the last good round's clock time; a second line when the values are
// stale. Ends with a line end.
std::string link_screen_lines(const LinkStatus& s);

// The state in one line for line mode: "link stalled since 09:03:04; 5
// time-outs in a row; 0 rounds failed in a row; last good round 09:03:02;
// values stale". No line end.
std::string link_line(const LinkStatus& s);

// The state as a JSON object (for --json and the events):
// {"state":S,"stale":B,"timeouts_in_row":N,"failed_rounds_in_row":N,
//  "since":T|null,"last_good_round":T|null,"last_good_age":N|null,
//  "errors_total":N,"last_error":T|null}
std::string link_json(const LinkStatus& s);

}  // namespace site
