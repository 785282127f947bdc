/*
 * Maps each transport error kind to its fixed text and checks at compile time that the kind list
 * has as many entries as the enum.
 */
#include "host/transport_error.h"

const char* transport_error_name(TransportErrorKind k) {
  switch (k) {
    case TransportErrorKind::Unexpected: return "unexpected";
    case TransportErrorKind::Address: return "address";
    case TransportErrorKind::Frame: return "frame";
    case TransportErrorKind::Rtn: return "rtn";
    case TransportErrorKind::Timeout: return "timeout";
    case TransportErrorKind::Port: return "port";
  }
  // Reached for a value outside the enum, such as one from a cast.
  return "unknown";
}

// The list holds every kind once, in order (Port is the last).
static_assert(sizeof kTransportErrorKinds / sizeof kTransportErrorKinds[0] ==
                  static_cast<unsigned>(TransportErrorKind::Port) + 1,
              "kTransportErrorKinds lists every kind");
