// Analog threshold alarm rules.
#pragma once

template <typename Data, unsigned int DataIdV>
void pmbuspower_538<Data, DataIdV>::RunCheckThreshold() {}
