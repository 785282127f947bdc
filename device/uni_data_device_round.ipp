// UniDataDevice::RoundDone and LoadFromCache: completion of a data round.
#pragma once
#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/smd_types.h"

// The record is published before the alarm rules run and saved as history
// after every check, so history always holds what the checks saw.
template <typename Data, typename Protocol, unsigned int DataIdV>
void UniDataDevice<Data, Protocol, DataIdV>::RoundDone() {
  this->data_valid = true;
  this->last_round_time = boost::posix_time::second_clock::local_time();
  const std::array<unsigned char, 7> stamp = get_ttime(this->last_round_time);
  std::copy(stamp.begin(), stamp.end(), record.round_time);

  const unsigned char* const image = reinterpret_cast<const unsigned char*>(&record);
  // The framework's own publication, whatever a subclass makes of SendSP.
  this->SMDVDevice::SendSP(static_cast<int>(DataIdV), image, kRecordSize, false);
  this->Reset();

  this->alarm_index = 1;
  this->report_flag = false;
  RunCheckThreshold();

  // The host's analog checks, for the names that have a value.
  for (const std::string& name : this->ao_names) {
    const auto it = this->ao_values.find(name);
    if (it == this->ao_values.end()) continue;
    const bool report = this->CheckAOReport(name, it->second);
    this->report_flag = report || this->report_flag;
    this->CheckThreshold(name, "", it->second, 1);
  }

  std::cout << "rvSize is " << this->batch_rules.size() << std::endl;
  const bool batch_report = this->DoBatchCheckThreshold(this->batch_rules);
  this->report_flag = batch_report || this->report_flag;

  this->SaveDeviceHistory(image, kRecordSize);
  this->batch_rules.clear();
}

template <typename Data, typename Protocol, unsigned int DataIdV>
bool UniDataDevice<Data, Protocol, DataIdV>::LoadFromCache(const unsigned char* data, int len) {
  if (data == nullptr || len != static_cast<int>(kRecordSize)) return false;
  std::memcpy(static_cast<void*>(&record), data, kRecordSize);
  this->data_valid = true;
  RoundDone();
  return true;
}
