/*
 * Stores a borrowed sink pointer; the destructor leaves the sink alone.
 */
#include "host/smd_controller.h"

SMDController::SMDController(HostSink* sink) : sink_(sink) {}
SMDController::~SMDController() {}
