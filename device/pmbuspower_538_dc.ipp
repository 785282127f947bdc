// DC distribution decoders (0x42 group), one code for both DC units.
#pragma once

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse42_41(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse42_41_2(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse42_44(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

template <typename Data, unsigned int DataIdV>
int pmbuspower_538<Data, DataIdV>::parse42_44_2(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return -1;
}

