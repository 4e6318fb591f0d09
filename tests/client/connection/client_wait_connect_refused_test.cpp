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
