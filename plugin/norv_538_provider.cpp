/*
 * Creates norv_538 devices; create() returns a new one each time and keeps no pointer to it.
 */
#include "plugin/norv_538_provider.h"

#include "device/norv_538.h"

norv_538Provider::~norv_538Provider() {}

SMDSPDevice* norv_538Provider::create() const { return new norv_538(); }
