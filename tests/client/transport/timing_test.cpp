/*
 * Checks the timing helpers with fixed clock readings, so that expected texts and numbers are
 * exact, and adds a few loosely bounded checks against the real monotonic clock. Readings are in
 * seconds and results in whole milliseconds. The last test checks how a connection state is
 * matched to a record type and an attempt's id, whichever way the state is passed in.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/client/transport/timing.hpp"
#include "korvalith/util/clocks.hpp"

namespace {

using korvalith::client::transport::check_state_connection;
using korvalith::client::transport::format_timings;
using korvalith::client::transport::ms_since;
namespace connection = korvalith::client::connection;

TEST(MsSince, RoundsUpToWholeMilliseconds) {
  struct Case {
    double start;
    double end;
    std::int64_t expected;
  };
  // 0.4 ms rounds up to 1, while -0.4 ms rounds up to 0.
  const std::vector<Case> cases = {
      {1.0, 1.0, 0},     {1.0, 1.0004, 1},   {1.0, 0.9996, 0},
      {10.0, 10.5, 500}, {10.5, 11.25, 750}, {0.0, 2.0, 2000},
  };
  for (const auto& c : cases) EXPECT_EQ(ms_since(c.start, c.end), c.expected) << c.start << " " << c.end;
  double start = korvalith::monotonic() - 0.05;
  EXPECT_GE(ms_since(start), 50);
  // The wide upper bound leaves room for a slow machine.
  EXPECT_LT(ms_since(start), 5000);
}

TEST(FormatTimings, NamesEachPhaseUpToFour) {
  struct Case {
    std::vector<double> timings;
    double end;
    std::string expected;
  };
  // Each phase runs from one reading to the next and the last one to end: in the second row,
  // T-AUTH is 12.0 - 11.25, or 750 ms.
  const std::vector<Case> cases = {
      {{10.0}, 10.25, "T-SD 250"},
      {{10.0, 10.5, 11.25}, 12.0, "T-SD 500, T-CONNECT 750, T-AUTH 750"},
      {{1.0, 2.0, 3.0, 4.0}, 4.5, "T-SD 1000, T-CONNECT 1000, T-AUTH 1000, T-HANDSHAKED 500"},
      // Five or more readings: four phases; the later readings and end are not used.
      {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, 100.0, "T-SD 1000, T-CONNECT 1000, T-AUTH 1000, T-HANDSHAKED 1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timings(c.timings, c.end), c.expected);
  double now = korvalith::monotonic();
  // A start one hour ahead gives a negative phase, which shows that the current time was used as
  // the end.
  EXPECT_EQ(format_timings({now + 3600}).rfind("T-SD -", 0), 0u);  // end defaults to the clock now
  // With no reading there is no phase to name, so an empty list is refused.
  EXPECT_THROW(format_timings({}), korvalith::AssertionError);
}

TEST(CheckStateConnection, MatchesTheRecordTypeAndItsAttempt) {
  connection::State state = connection::Connecting{};
  std::get<connection::Connecting>(state).connection_id = "id-1";
  EXPECT_TRUE(check_state_connection<connection::Connecting>(state, "id-1"));
  EXPECT_FALSE(check_state_connection<connection::Connecting>(state, "id-2"));
  // The id matches here, but the state holds another record type, so both conditions are needed.
  EXPECT_FALSE(check_state_connection<connection::ServiceDiscovery>(state, "id-1"));
  // A Disconnected has no connection id; the type check alone decides.
  connection::State disconnected = connection::Disconnected{"just started"};
  EXPECT_FALSE(check_state_connection<connection::Connecting>(disconnected, "id-1"));
  // A record itself, or held by pointer.
  connection::ServiceDiscovery discovery;
  discovery.connection_id = "id-3";
  EXPECT_TRUE(check_state_connection<connection::ServiceDiscovery>(discovery, "id-3"));
  EXPECT_FALSE(check_state_connection<connection::Connecting>(discovery, "id-3"));
  auto held = std::make_shared<connection::State>(state);
  EXPECT_TRUE(check_state_connection<connection::Connecting>(held, "id-1"));
  // A null pointer counts as no match and must not be dereferenced.
  EXPECT_FALSE(check_state_connection<connection::Connecting>(std::shared_ptr<connection::State>(), "id-1"));
}

}  // namespace
