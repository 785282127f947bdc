// The transport's error kinds: one enum, one name each, and the outputs
// that carry a kind (the event log, the status and link texts) take it from
// that name; the health counts by the kind itself.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host/transport_error.h"
#include "site/state/device_health.h"
#include "site/storage/event_log.h"
#include "support/json_text.h"

namespace {

TEST(TransportErrorKinds, EachHasItsOwnNameAsOnTheWire) {
  // The texts that leave the host (events files, --json, scripts reading
  // them): they stay byte for byte as they are.
  const char* const wire[] = {"unexpected", "address", "frame", "rtn", "timeout", "port"};
  ASSERT_EQ(std::size(kTransportErrorKinds), std::size(wire));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < std::size(kTransportErrorKinds); ++i) {
    const std::string name = transport_error_name(kTransportErrorKinds[i]);
    EXPECT_FALSE(name.empty()) << i;
    EXPECT_TRUE(seen.insert(name).second) << name << " is the name of two kinds";
    EXPECT_EQ(name, wire[i]) << i;
  }
}

TEST(TransportErrorKinds, OutputsNameTheKindByItsName) {
  for (TransportErrorKind k : kTransportErrorKinds) {
    const std::string name = transport_error_name(k);
    const Json::Value v = norvtest::strict_json(site::events::error(k, "what \"happened\""));
    EXPECT_EQ(v["event"].asString(), "error") << name;
    EXPECT_EQ(v["kind"].asString(), name);
    EXPECT_EQ(v["detail"].asString(), "what \"happened\"") << name;

    // The status line's and the link state's text.
    EXPECT_EQ(transport_error_text(k, "detail"), name + ": detail");
  }
}

// The health counts time-outs and bad frames by their kind, nothing else.
TEST(TransportErrorKinds, HealthCountsTimeoutsAndBadFrames) {
  for (TransportErrorKind k : kTransportErrorKinds) {
    site::HealthTracker t("u1", "bus", 15);
    t.transport_error(k);
    t.transport_error(k);
    const site::DeviceHealth& h = t.health();
    EXPECT_EQ(h.timeouts, k == TransportErrorKind::Timeout ? 2 : 0) << transport_error_name(k);
    EXPECT_EQ(h.bad_frames, k == TransportErrorKind::Frame ? 2 : 0) << transport_error_name(k);
    EXPECT_EQ(h.rtn_errors, 0) << "an RTN is counted from the answer: " << transport_error_name(k);
    EXPECT_EQ(h.line_losses, 0) << transport_error_name(k);
  }
}

}  // namespace
