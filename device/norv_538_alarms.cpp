// Status alarm rules of norv_538: per AC input channel and per rectifier module.
#include "device/norv_538.h"

void norv_538::RunCheckThreshold() { pmbuspower_538::RunCheckThreshold(); }
