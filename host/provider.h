#pragma once
#include <memory>
#include <vector>

#include "host/smd_api.h"

class SMDSPDevice;

// Factory root: a plug-in's get_providers returns a list of these.
class SMD_API Provider {
 public:
  Provider();
  virtual ~Provider();
};

// Factory of serial-line devices: create() returns a new device that the
// caller owns and destroys through its virtual destructor.
class SMD_API SMDSPDeviceProvider : public Provider {
 public:
  SMDSPDeviceProvider();
  ~SMDSPDeviceProvider() override;
  virtual SMDSPDevice* create() const = 0;
};

// The plug-in entry's type, as the host looks it up with dlsym.
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
