/*
 * Names the device type and turns on has_dc, off by default.
 */
#include "device/norv_538.h"

norv_538::norv_538() {
  type_name = "norv_538";
  has_dc = true;
}

norv_538::~norv_538() {}
