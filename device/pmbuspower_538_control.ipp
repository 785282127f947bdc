// Remote controls by control code.
#pragma once

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap,
                                                  int& out_len) {
  return Base::DeviceIoControl(code, in, in_len, out, out_cap, out_len);
}
