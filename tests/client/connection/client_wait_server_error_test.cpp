// An "error" from the server ends the attempt with its message; the next one follows after the
// server-error wait.

#include "client/connection/client_rig.hpp"

namespace korvalith::test {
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
  // The handshaked state carried the connected one's attempt: its id and every phase reading.
  std::string connection_id;
  std::string uptime;
  for (const auto& line : rig.logs().lines()) {
    const auto at = line.text.find(" HANDSHAKED --> DISCONNECTED: ");
    if (at != std::string::npos && line.text.rfind("C-", 0) == 0) connection_id = line.text.substr(0, at);
    if (line.text.find(" uptime ") != std::string::npos) uptime = line.text;
  }
  ASSERT_FALSE(connection_id.empty()) << rig.logs().dump();
  EXPECT_TRUE(rig.logs().contains(connection_id + " connecting duration")) << rig.logs().dump();
  EXPECT_EQ(uptime.rfind(connection_id + " uptime ", 0), 0u) << uptime;
  for (const char* phase : {"T-SD ", "T-CONNECT ", "T-AUTH ", "T-HANDSHAKED "}) {
    EXPECT_NE(uptime.find(phase), std::string::npos) << phase << " in " << uptime;
  }
  // The agent closed the socket itself, so its threads ended without reporting.
  EXPECT_FALSE(rig.logs().contains("socket_listener", logs::Level::error, "listening thread"));
}

}  // namespace
}  // namespace korvalith::test
