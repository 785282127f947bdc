#pragma once
#include <string>

#include "host/smd_api.h"

// Why the transport reports an error (HostSink::OnTransportError). The name
// of each kind is the one text for it wherever it leaves the host: the event
// log's "kind", the status line's and the link state's "kind: detail", and
// the health counters that count by kind.
enum class TransportErrorKind {
  Unexpected,  // an answer while no command is in flight, or another group's (CID1) answer
  Address,     // an answer from another unit's address on a shared line
  Frame,       // an answer that is no good frame
  Rtn,         // an answer with a return code other than 0
  Timeout,     // no complete answer within the command's time-out
  Port,        // the line failed (closed, unplugged, refused)
};

// Every kind, in the order above.
inline constexpr TransportErrorKind kTransportErrorKinds[] = {
    TransportErrorKind::Unexpected, TransportErrorKind::Address, TransportErrorKind::Frame,
    TransportErrorKind::Rtn,        TransportErrorKind::Timeout, TransportErrorKind::Port};

// "unexpected", "address", "frame", "rtn", "timeout", "port".
SMD_API const char* transport_error_name(TransportErrorKind k);

// "kind: detail", as the status line and the link state show an error.
inline std::string transport_error_text(TransportErrorKind k, const std::string& detail) {
  return std::string(transport_error_name(k)) + ": " + detail;
}
