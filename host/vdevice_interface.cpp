/*
 * Gives devices a base behaviour that refuses or does nothing until a derived class overrides it,
 * while the plain getters return the object's own fields.
 */
#include "host/vdevice_interface.h"

#include <stdexcept>

VDeviceInterface::VDeviceInterface()
    : last_round_time(boost::gregorian::date(1970, 1, 1)) {}

VDeviceInterface::~VDeviceInterface() {}

float VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const std::string& image) {
  // The call is virtual, so a class that overrides the byte form also receives text images through
  // it.
  return LoadFromCache(reinterpret_cast<const unsigned char*>(image.data()),
                       static_cast<int>(image.size()));
}

bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }

unsigned int VDeviceInterface::DataId() const { return data_id; }

std::string VDeviceInterface::DeviceType() const { return type_name; }

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int&) { return -1; }

void VDeviceInterface::RoundDone() {}

bool VDeviceInterface::UseControllerDb() { return use_controller_db; }
