/*
 * Judges the communication with the unit from reported events and words the result for people and
 * programs. LinkTracker stores rounds, failures, time-outs and line errors as they come; state()
 * and status() derive the rest on demand, with ages measured against the moment the caller passes
 * in. The text and JSON functions work only on the resulting LinkStatus, so one status gives the
 * same facts in every form. The tracker has no lock of its own, so calls from several threads need
 * one outside.
 */
#include "site/state/link_state.h"

#include "common/json_out.h"

namespace site {

const char* link_state_name(LinkState s) {
  switch (s) {
    case LinkState::Waiting: return "waiting";
    case LinkState::Answering: return "answering";
    case LinkState::Stalled: return "stalled";
    case LinkState::Failing: return "failing";
  }
  return "waiting";
}

Moment Moment::now() { return Moment{std::chrono::steady_clock::now(), norv::WallClock::now()}; }

void LinkTracker::round_completed(const Moment& at) {
  has_last_good_ = true;
  last_good_ = at;
  // One good round ends the failure streak and the cache mark for good. The time-out count and the
  // stalled flag are left alone, since only timeouts() sets them, and last_error_ stays as a
  // record of the latest trouble.
  values_ = true;
  from_cache_ = false;
  failed_in_row_ = 0;
}

void LinkTracker::round_failed(const Moment& at, const std::string& reason) {
  // Only the first failure of a streak sets the time, so Failing later shows when the trouble
  // began and not when the third failure made it official.
  if (failed_in_row_ == 0) first_failure_ = at;
  ++failed_in_row_;
  // A failure without a reason keeps the earlier error text instead of blanking it.
  if (!reason.empty()) last_error_ = reason;
}

void LinkTracker::cache_shown() {
  values_ = true;
  // Once a round has completed, the values no longer count as cached, even if this is called
  // again.
  if (!has_last_good_) from_cache_ = true;
}

void LinkTracker::line_error(const std::string& what) {
  ++errors_total_;
  last_error_ = what;
}

void LinkTracker::timeouts(const Moment& at, int in_row, bool stalled) {
  // The start is taken when the count leaves zero and is held while it grows: reports of 1, 2, 3
  // keep the moment of the 1, and after a 0 the next time-out starts anew.
  if (in_row > 0 && timeouts_in_row_ == 0) first_timeout_ = at;
  timeouts_in_row_ = in_row;
  stalled_ = stalled;
}

LinkState LinkTracker::state() const {
  // Silence outranks failed rounds, so a unit that is stalled and also has three failures is
  // Stalled. When the stall ends, the failure count still stands and the state becomes Failing
  // until a round completes.
  if (stalled_) return LinkState::Stalled;
  if (failed_in_row_ >= kFailingAfter) return LinkState::Failing;
  return has_last_good_ ? LinkState::Answering : LinkState::Waiting;
}

LinkStatus LinkTracker::status(const Moment& at) const {
  LinkStatus s;
  s.max_age_s = max_age_s_;
  s.timeouts_in_row = timeouts_in_row_;
  s.failed_rounds_in_row = failed_in_row_;
  s.errors_total = errors_total_;
  s.last_error = last_error_;
  s.from_cache = from_cache_;
  s.state = state();
  // Only the two bad states carry a start time; in the others has_since stays false and since must
  // not be shown.
  if (s.state == LinkState::Stalled) {
    s.has_since = true;
    s.since = first_timeout_.wall;
  } else if (s.state == LinkState::Failing) {
    s.has_since = true;
    s.since = first_failure_.wall;
  }
  if (has_last_good_) {
    s.has_last_good = true;
    s.last_good = last_good_.wall;
    // Ages use the steady clock, so setting the wall clock does not age the values. The cast drops
    // fractions, and a moment earlier than the last round counts as age 0.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(at.mono - last_good_.mono);
    s.last_good_age_s = age.count() < 0 ? 0 : age.count();
  }
  // Nothing is stale while no values are on show. Cached values without a completed round are
  // stale at once; otherwise whole seconds are compared, so with a limit of 15 an age of 15.9 s
  // counts as 15 and passes, while 16 s is stale.
  s.stale = values_ && (!has_last_good_ || s.last_good_age_s > max_age_s_);
  return s;
}

namespace {

std::string last_part(const LinkStatus& s) {
  return s.last_error.empty() ? std::string() : " (last: " + s.last_error + ")";
}

std::string failing_text(const LinkStatus& s, int retry_interval_s) {
  return "rounds do not complete: " + std::to_string(s.failed_rounds_in_row) +
         " failed in a row" + last_part(s) + "; next try " +
         (retry_interval_s > 0 ? std::to_string(retry_interval_s) + " s after each" : "at once");
}

}  // namespace

std::string link_change_message(const LinkStatus& before, const LinkStatus& now,
                                int retry_interval_s) {
  // Only a change of state is news; growing counts or ages within one state give an empty text.
  if (before.state == now.state) return std::string();
  switch (now.state) {
    case LinkState::Stalled:
      return "no answer from the unit: " + std::to_string(now.timeouts_in_row) +
             " time-outs in a row" + last_part(now);
    case LinkState::Failing:
      // Coming out of a stall into Failing needs both facts in one message, or the reader would
      // take the unit for still silent.
      return (before.state == LinkState::Stalled ? "the unit answers again, but " : "") +
             failing_text(now, retry_interval_s);
    case LinkState::Answering:
    case LinkState::Waiting:
      // The way back is worded by what ended. A first round, from Waiting to Answering, ends no
      // trouble and gives no message.
      if (before.state == LinkState::Stalled) return "the unit answers again";
      if (before.state == LinkState::Failing) return "rounds complete again";
      return std::string();
  }
  return std::string();
}

std::string link_screen_lines(const LinkStatus& s) {
  std::string o = "unit ";
  switch (s.state) {
    case LinkState::Waiting: o += "waiting for the first round"; break;
    case LinkState::Answering: o += "answering"; break;
    case LinkState::Stalled: o += "STALLED since " + norv::clock_time_text(s.since); break;
    case LinkState::Failing: o += "FAILING since " + norv::clock_time_text(s.since); break;
  }
  o += "   " + std::to_string(s.timeouts_in_row) + " time-outs in a row";
  if (s.state == LinkState::Failing)
    o += ", " + std::to_string(s.failed_rounds_in_row) + " rounds failed in a row";
  o += "   last good round " +
       (s.has_last_good ? norv::clock_time_text(s.last_good) : std::string("none")) + "\n";
  // With a last round the line gives age and limit, such as 20 s old with a limit of 15 s; without
  // one there is no age to give, so it names the cache as the source if that applies.
  if (s.stale) {
    if (s.has_last_good)
      o += "STALE VALUES: the last good round is " + std::to_string(s.last_good_age_s) +
           " s old (limit " + std::to_string(s.max_age_s) + " s)\n";
    else
      o += std::string("STALE VALUES: ") +
           (s.from_cache ? "from the cache, " : "") + "no round has completed\n";
  }
  return o;
}

std::string link_line(const LinkStatus& s) {
  std::string o = std::string("link ") + link_state_name(s.state);
  if (s.has_since) o += " since " + norv::clock_time_text(s.since);
  o += "; " + std::to_string(s.timeouts_in_row) + " time-outs in a row; " +
       std::to_string(s.failed_rounds_in_row) + " rounds failed in a row; last good round " +
       (s.has_last_good ? norv::clock_time_text(s.last_good) : std::string("none"));
  if (s.stale) o += "; values stale";
  return o;
}

std::string link_json(const LinkStatus& s) {
  // Absent times become a bare null, so a reader can tell them from a real time.
  const auto opt_time = [](bool has, norv::WallClock::time_point t) {
    return has ? norv::json_string(norv::iso_local_time(t)) : std::string("null");
  };
  return std::string("{\"state\":\"") + link_state_name(s.state) +
         "\",\"stale\":" + (s.stale ? "true" : "false") +
         ",\"timeouts_in_row\":" + std::to_string(s.timeouts_in_row) +
         ",\"failed_rounds_in_row\":" + std::to_string(s.failed_rounds_in_row) +
         ",\"since\":" + opt_time(s.has_since, s.since) +
         ",\"last_good_round\":" + opt_time(s.has_last_good, s.last_good) +
         ",\"last_good_age\":" +
         (s.has_last_good ? std::to_string(s.last_good_age_s) : std::string("null")) +
         ",\"errors_total\":" + std::to_string(s.errors_total) +
         ",\"last_error\":" + (s.last_error.empty() ? std::string("null") : norv::json_string(s.last_error)) +
         "}";
}

}  // namespace site
