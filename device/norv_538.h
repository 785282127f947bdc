#pragma once
#include "device/pmbuspower_538.h"
#include "record/norv_538_data.h"

// The device type "norv_538": the protocol driver with its record and data
// id, plus the status alarm rules of the AC inputs and rectifier modules.
class norv_538 : public pmbuspower_538<norv_538_Data_t, 5535> {
 public:
  norv_538();
  ~norv_538() override;

  void RunCheckThreshold() override;
};

// The image the device publishes, saves and takes from the cache is the
// record's: the size every reader of an image uses.
static_assert(norv_538::kRecordSize == kNorvRecordSize, "the device's image is the record");
