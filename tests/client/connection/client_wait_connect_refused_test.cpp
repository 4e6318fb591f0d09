// A refused connect ends the attempt with the connect thread's text; the next one follows
// three seconds later.

#include "client/connection/client_rig.hpp"

namespace korvalith::testing {
namespace {

TEST(ClientConnectRefused, DisconnectsWithTheConnectTextAndRetriesAfterThreeSeconds) {
  ClientRig rig;
  const int port = closed_port();
  rig.service().set_discovery_target("127.0.0.1", port);
  rig.start();

  const std::string reason = "ECONNREFUSED 127.0.0.1:" + std::to_string(port) + " actively refused connection";
  expect_wait_after(rig, reason, client::connection::Timings::UNABLE_TO_CONNECT);
  EXPECT_TRUE(rig.logs().contains("CONNECTING --> DISCONNECTED: " + reason));
  EXPECT_TRUE(rig.logs().contains("connecting duration"));
  // Nothing was open, so nothing was shut down.
  EXPECT_FALSE(rig.logs().contains("socket orderly shutdown"));
}

}  // namespace
}  // namespace korvalith::testing

namespace korvalith::testing {
namespace {

// The reconnect a failure scheduled belongs to that failure's disconnect: a disconnect request
// during the wait stops it.
TEST(ClientConnectRefused, DisconnectRequestDuringTheWaitStopsTheScheduledReconnect) {
  ClientRig rig;
  const int port = closed_port();
  rig.service().set_discovery_target("127.0.0.1", port);
  rig.start();

  const std::string reason = "ECONNREFUSED 127.0.0.1:" + std::to_string(port) + " actively refused connection";
  auto failed = rig.wait_status(ClientStatus::disconnected, 10, 1, [&](const world::Connection& c) {
    return c.info.value("reason", Json()) == Json(reason);
  });
  ASSERT_TRUE(failed) << rig.logs().dump();
  rig.send(core::REQUEST_DISCONNECT, std::string("user asked"));
  ASSERT_TRUE(rig.next_disconnected(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_FALSE(rig.wait_status(ClientStatus::service_discovery, 0, failed->first));
  EXPECT_TRUE(rig.logs().contains("... reconnect of an earlier disconnect dropped"));
}

}  // namespace
}  // namespace korvalith::testing
