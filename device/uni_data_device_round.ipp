// UniDataDevice::RoundDone and LoadFromCache: completion of a data round.
#pragma once

template <typename Data, typename Protocol, unsigned int DataIdV>
void UniDataDevice<Data, Protocol, DataIdV>::RoundDone() {}

template <typename Data, typename Protocol, unsigned int DataIdV>
bool UniDataDevice<Data, Protocol, DataIdV>::LoadFromCache(const unsigned char* data, int len) {
  (void)data;
  (void)len;
  return false;
}
