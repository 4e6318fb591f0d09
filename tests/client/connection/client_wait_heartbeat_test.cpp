// A server that falls silent is given up after the heartbeat time-out of the discovery reply;
// the next attempt follows after the heartbeat-failure wait the agent handed the listening thread.

#include "client/connection/client_rig.hpp"

namespace korvalith::test {
namespace {

TEST(ClientHeartbeatSilence, TimesOutAndRetriesAfterTheHeartbeatWait) {
  RigOptions options;
  options.timings = short_timings();
  options.service.heartbeat = Json::array({1, 5});
  ClientRig rig(options);
  dev_service::Behaviour behaviour;
  behaviour.kind = dev_service::Misbehaviour::silence;
  rig.service().set_behaviour(behaviour);
  rig.start();

  auto handshaked = rig.wait_status(ClientStatus::handshaked, 10);
  ASSERT_TRUE(handshaked) << rig.logs().dump();
  const std::string reason = "server->client heartbeat timeout after 5s";
  auto disconnected = rig.wait_status(
      ClientStatus::disconnected, 15, handshaked->index,
      [&](const world::Connection& c) { return c.info.value("reason", Json()) == Json(reason); });
  ASSERT_TRUE(disconnected) << rig.logs().dump();
  // Silence for longer than the time-out, counted from the last bytes the server sent.
  EXPECT_GE(disconnected->at - handshaked->at, 5.0);
  EXPECT_LE(disconnected->at - handshaked->at, 7.5);
  expect_wait_after(rig, reason, options.timings.HEARTBEAT_TIMEOUT);
}

}  // namespace
}  // namespace korvalith::test
