// A server that drops the connection ends the attempt with the listening thread's reason; the
// next one follows after the socket-error wait the agent handed that thread.

#include "client/connection/client_rig.hpp"

namespace korvalith::test {
namespace {

TEST(ClientAbruptClose, DisconnectsWithTheListenersReasonAndRetriesAfterTheSocketErrorWait) {
  RigOptions options;
  options.timings = short_timings();
  ClientRig rig(options);
  dev_service::Behaviour behaviour;
  behaviour.kind = dev_service::Misbehaviour::abrupt_close;
  behaviour.stage = dev_service::Stage::on_connect;
  rig.service().set_behaviour(behaviour);
  rig.start();

  expect_wait_after(rig, "remote closed the connection", options.timings.SOCKET_ERROR);
  EXPECT_TRUE(rig.logs().contains("CONNECTED --> DISCONNECTED: remote closed the connection"))
      << rig.logs().dump();
}

}  // namespace
}  // namespace korvalith::test
