#pragma once
#include "host/provider.h"

// Factory of norv_538 devices.
class norv_538Provider : public SMDSPDeviceProvider {
 public:
  ~norv_538Provider() override;
  SMDSPDevice* create() const override;
};
