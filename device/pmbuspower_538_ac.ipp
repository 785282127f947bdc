// AC distribution decoders (0x40 group).
#pragma once

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse40_41(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse40_43(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse40_44(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

