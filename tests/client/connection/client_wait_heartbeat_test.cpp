// A server that falls silent is given up after the heartbeat time-out of the discovery reply;
// the next attempt follows five seconds later.

#include "client/connection/client_rig.hpp"

namespace korvalith::testing {
namespace {

TEST(ClientHeartbeatSilence, TimesOutAndRetriesAfterFiveSeconds) {
  RigOptions options;
  options.service.heartbeat = Json::array({1, 5});
  ClientRig rig(options);
  dev_service::Behaviour behaviour;
  behaviour.kind = dev_service::Misbehaviour::silence;
  rig.service().set_behaviour(behaviour);
  rig.start();

  auto handshaked = rig.wait_status(ClientStatus::handshaked, 10);
  ASSERT_TRUE(handshaked) << rig.logs().dump();
  const std::string reason = "server->client heartbeat timeout after 5s";
  auto disconnected = rig.wait_status(ClientStatus::disconnected, 15, handshaked->first, [&](const world::Connection& c) {
    return c.info.value("reason", Json()) == Json(reason);
  });
  ASSERT_TRUE(disconnected) << rig.logs().dump();
  // Silence for longer than the time-out, counted from the last bytes the server sent.
  EXPECT_GE(disconnected->second.first - handshaked->second.first, 5.0);
  EXPECT_LE(disconnected->second.first - handshaked->second.first, 7.5);
  expect_wait_after(rig, reason, client::connection::Timings::HEARTBEAT_TIMEOUT);
}

}  // namespace
}  // namespace korvalith::testing
