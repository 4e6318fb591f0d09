// An "error" from the server ends the attempt with its message; the next one follows after the
// server-error wait.

#include "client/connection/client_rig.hpp"

namespace korvalith::testing {
namespace {

TEST(ClientServerError, DisconnectsWithTheServersMessageAndRetriesAfterTheServerErrorWait) {
  RigOptions options;
  options.timings = short_timings();
  ClientRig rig(options);
  dev_service::Behaviour behaviour;
  behaviour.kind = dev_service::Misbehaviour::error_message;
  behaviour.error_message = "maintenance in progress";
  rig.service().set_behaviour(behaviour);
  rig.start();

  expect_wait_after(rig, "maintenance in progress", options.timings.SERVER_ERROR);
  EXPECT_TRUE(rig.logs().contains("client", logs::Level::error, "server error: "));
  EXPECT_TRUE(rig.logs().contains("HANDSHAKED --> DISCONNECTED: maintenance in progress"));
  // The agent closed the socket itself, so its threads ended without reporting.
  EXPECT_FALSE(rig.logs().contains("socket_listener", logs::Level::error, "listening thread"));
}

}  // namespace
}  // namespace korvalith::testing
