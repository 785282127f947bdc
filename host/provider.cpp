/*
 * Defines the factory base classes' constructors and virtual destructors, all empty.
 */
#include "host/provider.h"

Provider::Provider() {}
Provider::~Provider() {}
SMDSPDeviceProvider::SMDSPDeviceProvider() {}
SMDSPDeviceProvider::~SMDSPDeviceProvider() {}
