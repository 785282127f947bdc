// Rectifier decoders (0x41 group).
#pragma once

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse41_41(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse41_43(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse41_44(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

