// Signal value queries by key.
#pragma once
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

template <typename Data, unsigned int DataIdV>
float pmbuspower_538<Data, DataIdV>::Get_Value(unsigned int id, const std::string& key) const {
  (void)id;  // the host's; not used by this device
  std::cout << "in pmbuspower_538 Get_Value" << std::endl;

  if (!this->data_valid) throw std::out_of_range("数据未就绪");

  // Age of the last completed round in whole seconds. A round stamped in the
  // future (clock set back) passes; a time stamp that is not a time (never
  // set by a round) counts as timed out.
  const boost::posix_time::time_duration age =
      boost::posix_time::second_clock::local_time() - this->last_round_time;
  const std::int64_t kMaxAgeS = 60;
  if (age.is_not_a_date_time() || age.is_pos_infinity() ||
      (!age.is_special() && static_cast<std::int64_t>(age.total_seconds()) > kMaxAgeS))
    throw std::out_of_range("数据已超时");

  const auto& rec = this->record;
  if (key == "out_v") return rec.dcDist.dc_v.get();
  if (key == "ac") {
    // 1 when every phase of both channel entries is out; NaN counts as not out.
    const float kOut = 150.0f;
    const auto& c1 = rec.acChannel[0];
    const auto& c2 = rec.acChannel[1];
    const float v[6] = {c1.a.get(), c1.b.get(), c1.c.get(), c2.a.get(), c2.b.get(), c2.c.get()};
    for (float x : v)
      if (!(x < kOut)) return 0.0f;
    return 1.0f;
  }
  throw std::out_of_range("不支持变量");
}
