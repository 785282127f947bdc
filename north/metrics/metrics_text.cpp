/*
 * Fills an Exposition from one site snapshot. metrics_text declares all families first, then
 * device_metrics writes each device's identity, health and alarms, and, if it has a record, reads
 * the measurements out of the record image through a RecordReader. The AC, rectifier and DC
 * functions each take a count from the record and loop over that many entries within the record's
 * capacity. Readings that are not ok produce no sample, so a gap on the page means "not known" and
 * a 0 means a measured zero.
 */
#include "north/metrics/metrics_text.h"

#include <algorithm>
#include <chrono>

#include "north/metrics/exposition.h"
#include "north/metrics/record_reader.h"

namespace north {

namespace {

using metrics::Exposition;
using metrics::Labels;
using metrics::Marked;
using metrics::MetricType;
using metrics::Reading;
using metrics::RecordReader;

constexpr MetricType G = MetricType::Gauge;
constexpr MetricType C = MetricType::Counter;

// The record's capacities: channel and module entries beyond them do not
// exist, whatever the counts say.
constexpr unsigned kAcChannels = 2;
constexpr unsigned kModules = 40;
constexpr unsigned kBatteries = 3;  // first DC value group
constexpr unsigned kBranches = 6;   // second DC value group
constexpr unsigned kDcUser = 5;
constexpr unsigned kModuleUser = 4;  // kept only when the unit sends exactly 4

// Each device gets one sample per entry here. A state missing from this list would show as 0 in
// all the series, so a new HealthState has to be added.
const site::HealthState kStates[] = {site::HealthState::Starting, site::HealthState::Answering,
                                     site::HealthState::Stalled, site::HealthState::Stale,
                                     site::HealthState::LineLost};

// Double is needed: near 1.7 billion seconds a float moves in steps of 128 s, a double in steps
// well below a microsecond.
double unix_seconds(norv::WallClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string num(unsigned i) { return std::to_string(i); }

// The families, in the order the page lists them.
struct Families {
  // Constructing this declares every family in e, so the page shows their HELP and TYPE lines even
  // for a site without devices. The members hold handles into that one Exposition and mean nothing
  // for another.
  explicit Families(Exposition& e)
      : site_info(e.family("norv_site_info", G, "The site this host runs (always 1).")),
        max_age(e.family("norv_max_age_seconds", G,
                         "Seconds without a good round after which a device's data is stale.")),
        device_info(e.family("norv_device_info", G,
                             "A device of the site with its line, address, data id and type (always 1).")),
        up(e.family("norv_up", G, "1 when the device's last round completed within max_age, else 0.")),
        state(e.family("norv_health_state", G, "1 for the device's current health state, 0 for the others.")),
        stale(e.family("norv_stale", G,
                       "1 when the device's record is missing or older than max_age, else 0.")),
        from_cache(e.family("norv_record_from_cache", G,
                            "1 while the record is the cached one and no round has completed yet.")),
        record_time(e.family("norv_record_timestamp_seconds", G,
                             "When the device's record was published, in seconds since 1970.")),
        record_age(e.family("norv_record_age_seconds", G, "Age of the device's record.")),
        last_good(e.family("norv_last_good_round_timestamp_seconds", G,
                           "End of the device's last good round, in seconds since 1970.")),
        period(e.family("norv_round_period_seconds", G, "Time between the device's last two good rounds.")),
        rounds(e.family("norv_rounds_total", C, "Good rounds of the device.")),
        commands(e.family("norv_commands_total", C, "Commands sent to the device.")),
        answers(
            e.family("norv_answers_total", C, "Answers taken from the device, whatever their return code.")),
        timeouts(e.family("norv_timeouts_total", C, "Commands the device did not answer in time.")),
        bad_frames(
            e.family("norv_bad_frames_total", C, "Answers from the device that were not a good frame.")),
        rtn_errors(
            e.family("norv_rtn_errors_total", C, "Answers from the device with a return code other than 0.")),
        line_losses(e.family("norv_line_losses_total", C, "Times the device's line was lost.")),
        alarms(e.family("norv_active_alarms", G, "Number of the device's active alarms.")),
        alarm(e.family("norv_alarm_active", G,
                       "An active alarm of the device (always 1), by its key, signal id, number and level.")),
        alarm_since(e.family("norv_alarm_since_timestamp_seconds", G,
                             "When the active alarm rose, in seconds since 1970.")),
        ac_channels(e.family("norv_ac_input_channels", G, "AC input channels as the unit reports them.")),
        ac_voltage(e.family("norv_ac_phase_voltage_volts", G, "AC input phase voltage.")),
        ac_frequency(e.family("norv_ac_frequency_hertz", G, "AC input frequency.")),
        ac_tail(e.family("norv_ac_tail_value", G,
                         "The three values after the input channels in the unit's AC analog answer, in the "
                         "unit's own units.")),
        rc_modules(e.family("norv_rectifier_modules", G, "Rectifier modules as the unit reports them.")),
        rc_voltage(e.family("norv_rectifier_output_voltage_volts", G, "Rectifier output voltage.")),
        rc_current(e.family("norv_rectifier_output_current_amperes", G,
                            "Rectifier output current: the sum of the modules' currents.")),
        module_current(
            e.family("norv_rectifier_module_current_amperes", G, "Rectifier module output current.")),
        module_status(e.family("norv_rectifier_module_status_code", G,
                               "Rectifier module status byte 1, 2 or 3 as the unit sends it "
                               "(on/off, current limiting, charge mode).")),
        module_user(e.family("norv_rectifier_module_user_value", G,
                             "User-defined analog value of a rectifier module, in the unit's own units.")),
        dc_voltage(e.family("norv_dc_voltage_volts", G, "DC distribution total voltage.")),
        dc_current(e.family("norv_dc_current_amperes", G,
                            "DC distribution total load current, multiplied by the device's dc_i_adjust.")),
        dc_battery(e.family("norv_dc_battery_current_amperes", G,
                            "Battery group current of a DC distribution unit (first DC value group).")),
        dc_branch(e.family("norv_dc_branch_current_amperes", G,
                           "Load branch current of a DC distribution unit (second DC value group).")),
        dc_user(e.family("norv_dc_user_value", G,
                         "User-defined analog value of a DC distribution unit, in the unit's own units.")) {}

  // C++ initialises members in the order declared here, not in the order of the constructor's
  // list, so this order decides the order of the page. Keep the two in step when adding a family.
  std::size_t site_info, max_age, device_info, up, state, stale, from_cache, record_time, record_age,
      last_good, period, rounds, commands, answers, timeouts, bad_frames, rtn_errors, line_losses, alarms,
      alarm, alarm_since, ac_channels, ac_voltage, ac_frequency, ac_tail, rc_modules, rc_voltage, rc_current,
      module_current, module_status, module_user, dc_voltage, dc_current, dc_battery, dc_branch, dc_user;
};

// Works on a copy, so one base set can be extended many times in a loop. The new label goes last,
// which keeps the label order the same for all samples of a family.
Labels with(const Labels& base, const char* name, const std::string& value) {
  Labels l = base;
  l.emplace_back(name, value);
  return l;
}

// Skips a reading that is not ok instead of writing a 0 that would look like a measurement.
void put(Exposition& e, std::size_t fam, const Labels& l, const Reading& r) {
  if (r.ok) e.sample(fam, l, r.value);
}

// Of the marks passed to rec.value, only Marked::MinusTenth adds a check of its own; Zero and
// AsReceived are read the same way there.
void ac_metrics(Exposition& e, const Families& f, const RecordReader& rec, const Labels& dev) {
  const unsigned reported = rec.byte("acDist", -1, "channel_count");
  // The count is exported as the unit sent it, even above capacity: a reported 5 gives 5 here but
  // samples only for channels 1 and 2. The cast is required, since an unsigned fits the float,
  // double and long long overloads equally well and the call would be ambiguous.
  e.sample(f.ac_channels, dev, static_cast<long long>(reported));
  for (unsigned i = 0; i < std::min(reported, kAcChannels); ++i) {
    // Labels count from 1 while record indexes count from 0, so channel "1" is acChannel 0.
    const Labels ch = with(dev, "channel", num(i + 1));
    for (const char* phase : {"a", "b", "c"})
      put(e, f.ac_voltage, with(ch, "phase", phase),
          rec.value("acChannel", static_cast<int>(i), phase, 0, Marked::Zero));
    put(e, f.ac_frequency, ch, rec.value("acChannel", static_cast<int>(i), "f", 0, Marked::Zero));
  }
  // With no channel reported the tail is left out, so its bytes do not appear as readings.
  if (reported > 0) {
    for (int k = 0; k < 3; ++k)
      put(e, f.ac_tail, with(dev, "index", num(static_cast<unsigned>(k) + 1)),
          rec.value("acDist", -1, "tail", k, Marked::MinusTenth));
  }
}

void rectifier_metrics(Exposition& e, const Families& f, const RecordReader& rec, const Labels& dev) {
  const unsigned reported = rec.byte("", -1, "rc_channel_count");
  e.sample(f.rc_modules, dev, static_cast<long long>(reported));
  // Stops after exporting the count. Going on would leave the sum at 0 with total_ok still true
  // and export a current of 0 A for a unit that reports no modules.
  if (reported == 0) return;
  put(e, f.rc_voltage, dev, rec.value("", -1, "rc_common", 0, Marked::AsReceived));
  // Limits the loop, and with it the sum, to the modules the record can hold; a reported 45 reads
  // 40.
  const unsigned n = std::min(reported, kModules);
  double total = 0;
  // One unreadable module current withdraws the whole sum. Modules at 10.5, 11 and 9.5 A give 31;
  // if the second is marked invalid, the other two still get their own samples but no total is
  // written.
  bool total_ok = true;
  for (unsigned j = 0; j < n; ++j) {
    const int idx = static_cast<int>(j);
    const Labels m = with(dev, "module", num(j + 1));
    const Reading cur = rec.value("rcChannel", idx, "value", 0, Marked::AsReceived);
    put(e, f.module_current, m, cur);
    if (cur.ok)
      total += cur.value;
    else
      total_ok = false;
    // The status bytes are exported as raw codes whether or not the module's current was readable;
    // the "byte" label runs from 1 to 3.
    for (int b = 0; b < 3; ++b)
      e.sample(f.module_status, with(m, "byte", num(static_cast<unsigned>(b) + 1)),
               static_cast<long long>(rec.byte("rcChannel", idx, "status", b)));
    // Any count other than 4 means the values are not there to read, so they are skipped rather
    // than cut to fit.
    if (rec.byte("rcChannel", idx, "p41_41_count") == kModuleUser) {
      for (unsigned k = 0; k < kModuleUser; ++k)
        put(e, f.module_user, with(m, "index", num(k + 1)),
            rec.value("rcChannel", idx, "p41_41", static_cast<int>(k), Marked::Zero));
    }
  }
  // A total missing a module would read as a drop in load: none then.
  if (total_ok) e.sample(f.rc_current, dev, static_cast<float>(total));
}

// Serves both DC units: group names the sub-record to read, and unit becomes the "dc_unit" label
// that keeps their otherwise equal series apart. Without that label the second unit's samples
// would be dropped as repeats.
void dc_unit_metrics(Exposition& e, const Families& f, const RecordReader& rec, const Labels& dev,
                     const char* group, const char* unit) {
  const Labels u = with(dev, "dc_unit", unit);
  put(e, f.dc_voltage, u, rec.value(group, -1, "dc_v", 0, Marked::AsReceived));
  put(e, f.dc_current, u, rec.value(group, -1, "dc_i", 0, Marked::AsReceived));
  // A group whose count is above its capacity was not stored: no values.
  const unsigned m = rec.byte(group, -1, "m_count");
  // Unlike the module count, a count that is too large is not cut down: 3 gives batteries 1 to 3,
  // while 4 gives none. The branch and user groups below follow the same rule with their own
  // limits.
  if (m <= kBatteries)
    for (unsigned k = 0; k < m; ++k)
      put(e, f.dc_battery, with(u, "battery", num(k + 1)),
          rec.value(group, -1, "m", static_cast<int>(k), Marked::AsReceived));
  const unsigned n = rec.byte(group, -1, "n_count");
  if (n <= kBranches)
    for (unsigned k = 0; k < n; ++k)
      put(e, f.dc_branch, with(u, "branch", num(k + 1)),
          rec.value(group, -1, "n", static_cast<int>(k), Marked::AsReceived));
  // These values are read with MinusTenth, so an exact -0.1 is taken as a mark and left out; for
  // the currents above, -0.1 A stays a real reading.
  const unsigned p = rec.byte(group, -1, "p_count");
  if (p <= kDcUser)
    for (unsigned k = 0; k < p; ++k)
      put(e, f.dc_user, with(u, "index", num(k + 1)),
          rec.value(group, -1, "p", static_cast<int>(k), Marked::MinusTenth));
}

void device_metrics(Exposition& e, const Families& f, const site::SiteSnapshot& s,
                    const site::DeviceView& d) {
  const Labels dev = {{"device", d.name}};
  // Line, address, data id and type are carried only by this series. The others have just the
  // device name, so a changed address does not start new series for every measurement; queries can
  // join on "device".
  e.sample(f.device_info,
           {{"device", d.name},
            {"line", d.line},
            {"address", std::to_string(d.address)},
            {"data_id", std::to_string(d.data_id)},
            {"device_type", d.device_type}},
           1LL);
  const site::DeviceHealth& h = d.health;
  // Derived from the health state alone; the age of the record is reported separately by the stale
  // family.
  e.sample(f.up, dev, h.state == site::HealthState::Answering ? 1LL : 0LL);
  // The states that do not apply are written as 0 rather than left out, so a state that ends drops
  // to 0 instead of leaving its last 1 behind in a query's lookback.
  for (const site::HealthState st : kStates)
    e.sample(f.state, with(dev, "state", site::health_state_name(st)), h.state == st ? 1LL : 0LL);
  e.sample(f.stale, dev, site::record_stale(d, s.max_age, s.taken) ? 1LL : 0LL);
  // The flag counts only together with a record; without one the sample is 0.
  e.sample(f.from_cache, dev, d.has_record && d.from_cache ? 1LL : 0LL);
  if (d.has_record) {
    e.sample(f.record_time, dev, unix_seconds(d.record_time));
    // Measured against s.taken, not the time of writing, so all devices on the page share one
    // reference time.
    e.sample(f.record_age, dev, site::record_age(d, s.taken));
  }
  if (h.has_last_good) e.sample(f.last_good, dev, unix_seconds(h.last_good));
  // Until a positive period is known nothing is written, since 0 would read as an endlessly fast
  // round.
  if (h.round_period_s > 0) e.sample(f.period, dev, h.round_period_s);
  e.sample(f.rounds, dev, h.rounds);
  e.sample(f.commands, dev, h.commands);
  e.sample(f.answers, dev, h.answers);
  e.sample(f.timeouts, dev, h.timeouts);
  e.sample(f.bad_frames, dev, h.bad_frames);
  e.sample(f.rtn_errors, dev, h.rtn_errors);
  e.sample(f.line_losses, dev, h.line_losses);

  e.sample(f.alarms, dev, static_cast<long long>(d.alarms.size()));
  for (const site::ActiveAlarm& a : d.alarms) {
    // Both alarm families use the same labels, so a query can match an alarm with its start time.
    // When the alarm clears, its series simply disappears from the next page, while the count
    // above falls to 0.
    const Labels al = {{"device", d.name},
                       {"key", a.key},
                       {"signal_id", a.signal_id},
                       {"number", std::to_string(a.number)},
                       {"level", std::to_string(a.level)}};
    e.sample(f.alarm, al, 1LL);
    e.sample(f.alarm_since, al, unix_seconds(a.since));
  }

  // Everything below reads the record image, so health and alarms must come before this return to
  // be shown for a device without a record.
  if (!d.has_record) return;
  // The reader points into d.record without copying it, so d must outlive it, as it does within
  // this call.
  const RecordReader rec(d.record.data());
  ac_metrics(e, f, rec, dev);
  rectifier_metrics(e, f, rec, dev);
  dc_unit_metrics(e, f, rec, dev, "dcDist", "1");
  // The second DC unit is there once an answer carried it; until then its
  // sub-record is all zero.
  if (!rec.group_zero("dcDist2")) dc_unit_metrics(e, f, rec, dev, "dcDist2", "2");
}

}  // namespace

std::string metrics_text(const site::SiteSnapshot& s) {
  Exposition e;
  // Must follow e and come before the first sample, since sampling needs the handles that this
  // hands out.
  const Families f(e);
  e.sample(f.site_info, {{"site", s.site}}, 1LL);
  // An empty label list makes a line without braces, such as "norv_max_age_seconds 300".
  e.sample(f.max_age, {}, static_cast<long long>(s.max_age));
  for (const site::DeviceView& d : s.devices) device_metrics(e, f, s, d);
  return e.text();
}

}  // namespace north
