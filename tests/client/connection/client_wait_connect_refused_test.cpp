// A refused connect ends the attempt with the connect thread's text; the next one follows
// after the connect-failure wait.

#include "client/connection/client_rig.hpp"
#include "support/refused_port.hpp"

namespace korvalith::test {
namespace {

TEST(ClientConnectRefused, DisconnectsWithTheConnectTextAndRetriesAfterTheConnectFailureWait) {
  RigOptions options;
  options.timings = short_timings();
  ClientRig rig(options);
  test::RefusedPort refused;
  const int port = refused.port();
  rig.service().set_discovery_target("127.0.0.1", port);
  rig.start();

  const std::string reason =
      "ECONNREFUSED 127.0.0.1:" + std::to_string(port) + " actively refused connection";
  expect_wait_after(rig, reason, options.timings.UNABLE_TO_CONNECT);
  EXPECT_TRUE(rig.logs().contains("CONNECTING --> DISCONNECTED: " + reason));
  EXPECT_TRUE(rig.logs().contains("connecting duration"));
  // Nothing was open, so nothing was shut down.
  EXPECT_FALSE(rig.logs().contains("socket orderly shutdown"));
}

// The reconnect a failure scheduled belongs to that failure's disconnect. A request during
// the wait ends it: after "request_disconnect" no attempt follows at all, and after
// "request_connect" the next failure waits its own full wait (the first failure's timer, due a
// third of a wait into it, would have cut it short).
struct DuringTheWait {
  const char* name;
  const char* request;
};

class ClientRequestDuringTheWait : public ::testing::TestWithParam<DuringTheWait> {};

TEST_P(ClientRequestDuringTheWait, EndsTheReconnectTheEarlierFailureScheduled) {
  const auto& c = GetParam();
  RigOptions options;
  options.timings = short_timings();
  const double wait = options.timings.UNABLE_TO_CONNECT;
  ClientRig rig(options);
  test::RefusedPort refused;
  const int port = refused.port();
  rig.service().set_discovery_target("127.0.0.1", port);
  rig.start();

  const std::string reason =
      "ECONNREFUSED 127.0.0.1:" + std::to_string(port) + " actively refused connection";
  auto with_reason = [](const std::string& text) {
    return [text](const world::Connection& connection) {
      return connection.info.value("reason", Json()) == Json(text);
    };
  };
  auto failed = rig.wait_status(ClientStatus::disconnected, 10, 1, with_reason(reason));
  ASSERT_TRUE(failed) << rig.logs().dump();

  if (std::string(c.request) == core::REQUEST_DISCONNECT) {
    rig.send(core::REQUEST_DISCONNECT, std::string("user asked"));
    ASSERT_TRUE(rig.next_disconnected(2));
    std::this_thread::sleep_for(std::chrono::duration<double>(wait + 1));
    EXPECT_FALSE(rig.wait_status(ClientStatus::service_discovery, 0, failed->index));
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(wait / 3));
    rig.send(core::REQUEST_CONNECT, std::string("user wants it now"));
    auto asked =
        rig.wait_status(ClientStatus::disconnected, 5, failed->index + 1, with_reason("user wants it now"));
    ASSERT_TRUE(asked);
    auto again = rig.wait_status(ClientStatus::disconnected, 10, asked->index + 1, with_reason(reason));
    ASSERT_TRUE(again) << rig.logs().dump();
    auto next = rig.wait_status(ClientStatus::service_discovery, 6, again->index + 1);
    ASSERT_TRUE(next);
    const double waited = next->at - again->at;
    EXPECT_GE(waited, wait - 0.02);
    EXPECT_LE(waited, wait + 0.5);
  }
  EXPECT_TRUE(rig.logs().contains("... reconnect of an earlier disconnect dropped"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientRequestDuringTheWait,
                         ::testing::Values(DuringTheWait{"disconnect", core::REQUEST_DISCONNECT},
                                           DuringTheWait{"connect", core::REQUEST_CONNECT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalith::test
