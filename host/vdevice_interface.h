#pragma once
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/smd_api.h"

// Root of every device the host manages: the operations the host calls on a
// device and the members it keeps inside the device object.
class SMD_API VDeviceInterface {
 public:
  VDeviceInterface();

  // Value of one signal by key. Default: refuses every key with
  // std::out_of_range("数据未就绪").
  virtual float Get_Value(unsigned int id, const std::string& key) const;
  // Text form of a cached record image: passes the bytes to the byte form.
  virtual bool LoadFromCache(const std::string& image);
  // Cached record image. Default: refused (false).
  virtual bool LoadFromCache(const unsigned char* data, int len);
  virtual unsigned int DataId() const;
  virtual std::string DeviceType() const;
  // Control by code. Default: refused (-1), nothing written.
  virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap,
                              int& out_len);
  // End of a data round. Default: nothing.
  virtual void RoundDone();
  virtual bool UseControllerDb();
  virtual ~VDeviceInterface();

  unsigned int data_id = 0;
  std::string type_name;
  bool data_valid = false;
  // Local wall-clock time of the last completed round, one-second resolution.
  // Starts at the epoch, so the first round is never held back.
  boost::posix_time::ptime last_round_time;
  bool use_controller_db = false;
};
