// Analog threshold alarm rules.
#pragma once
#include <algorithm>
#include <iterator>
#include <string>

#include "device/number_text.h"

template <typename Data, unsigned int DataIdV>
void pmbuspower_538<Data, DataIdV>::RunCheckThreshold() {
  // Fixed limits; every comparison is strict.
  const float kPowered = 120.0f;  // a phase above it carries power
  const float kOver = 280.0f;     // AC over-voltage
  const float kUnder = 150.0f;    // AC under-voltage and outage
  // A value must exceed this to take part in an under-voltage or
  // under-frequency test. Compared in double, so zero (the decoder's stand-in
  // for an invalid value) and the float nearest 0.01 both stay out.
  const double kPresent = 0.01;

  auto& rec = this->record;
  auto& levels = this->threshold_levels;
  auto& values = this->threshold_values;

  if (this->b_mode == 1) {
    if (!has_ac) return;
    // The count is the unit's; the record has only so many channel entries.
    const std::size_t n =
        std::min<std::size_t>(rec.acDist.channel_count, std::size(rec.acChannel));
    bool powered_found = false;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& ch = rec.acChannel[i];
      const bool powered = (!has_a || ch.a.get() > kPowered) && (!has_b || ch.b.get() > kPowered) &&
                           (!has_c || ch.c.get() > kPowered);
      if (powered) powered_found = true;
    }
    // Made once: the rule's name is also its value text.
    static const std::string name = "输入电源中断告警";
    this->CheckThresholdBool(1, "PowerOff", "419415001", name, name, !powered_found, 100);
    return;
  }
  if (this->b_mode != 2) return;

  if (has_ac) {
    const auto& c1 = rec.acChannel[0];
    const auto& c2 = rec.acChannel[1];
    const float v[6] = {c1.a.get(), c1.b.get(), c1.c.get(), c2.a.get(), c2.b.get(), c2.c.get()};
    const bool flag[6] = {has_a, has_b, has_c, has_a, has_b, has_c};
    const float f[2] = {c1.f.get(), c2.f.get()};

    const std::string volt_text = (norv::stream_text() << "ua1:" << v[0] << " ub1:" << v[1]
                                                        << " uc1:" << v[2] << " ua2:" << v[3]
                                                        << " ub2:" << v[4] << " uc2:" << v[5])
                                      .str();
    const std::string freq_text = (norv::stream_text() << "f1:" << f[0] << " f2:" << f[1]).str();

    const std::string id_over = "220600120010";
    if (const int level = levels[id_over]) {
      bool out = false;
      for (int k = 0; k < 6; ++k) out = out || (flag[k] && v[k] > kOver);
      this->CheckThresholdBool(level, id_over, id_over, volt_text,
                               "001#48V直流系统交流输入电压过高告警", out, 1);
    }
    const std::string id_under = "220600130010";
    if (const int level = levels[id_under]) {
      bool out = false;
      for (int k = 0; k < 6; ++k)
        out = out || (flag[k] && static_cast<double>(v[k]) > kPresent && v[k] < kUnder);
      this->CheckThresholdBool(level, id_under, id_under, volt_text,
                               "001#48V直流系统交流输入电压过低告警", out, 1);
    }
    const std::string id_outage = "220600140010";
    if (const int level = levels[id_outage]) {
      // All six readings, present phases or not.
      bool out = true;
      for (int k = 0; k < 6; ++k) out = out && v[k] < kUnder;
      this->CheckThresholdBool(level, id_outage, id_outage, volt_text,
                               "001#48V直流系统交流输入停电告警", out, 1);
    }
    const std::string id_fhigh = "220600160010";
    if (const int level = levels[id_fhigh]) {
      const bool out = f[0] > values[id_fhigh] || f[1] > values[id_fhigh];
      this->CheckThresholdBool(level, id_fhigh, id_fhigh, freq_text,
                               "001#48V直流系统交流输入频率过高告警", out, 1);
    }
    const std::string id_flow = "220600170010";
    if (const int level = levels[id_flow]) {
      // The threshold is looked up only for a frequency that is present.
      const bool out = (static_cast<double>(f[0]) > kPresent && f[0] < values[id_flow]) ||
                       (static_cast<double>(f[1]) > kPresent && f[1] < values[id_flow]);
      this->CheckThresholdBool(level, id_flow, id_flow, freq_text,
                               "001#48V直流系统交流输入频率过低告警", out, 1);
    }
  }

  if (!has_dc) return;
  const float dc_v = rec.dcDist.dc_v.get();
  const std::string id_low = "210600320010";
  if (const int level = levels[id_low]) {
    this->CheckThresholdBool(level, id_low, id_low, norv::float_text9(dc_v),
                             "48V直流系统直流总电压过低告警", dc_v < values[id_low], 1);
  }
  const std::string id_xlow = "210600330010";
  if (const int level = levels[id_xlow]) {
    this->CheckThresholdBool(level, id_xlow, id_xlow, norv::float_text9(dc_v),
                             "48V直流系统直流总电压超低告警", dc_v < values[id_xlow], 1);
  }
  const std::string id_high = "210600340010";
  if (const int level = levels[id_high]) {
    this->CheckThresholdBool(level, id_high, id_high, norv::float_text9(dc_v), "直流总电压过高告警",
                             dc_v > values[id_high], 1);
  }
}
