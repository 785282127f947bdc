// Poll cycle: RefreshStatus and process_payload.
#pragma once

template <typename Data, unsigned int DataIdV>
bool pmbuspower_538<Data, DataIdV>::RefreshStatus() {
  return false;
}

template <typename Data, unsigned int DataIdV>
bool pmbuspower_538<Data, DataIdV>::process_payload() {
  return false;
}
