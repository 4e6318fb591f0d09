// A refused connect ends the attempt with the connect thread's text; the next one follows
// three seconds later.

#include "client/connection/client_rig.hpp"
#include "support/refused_port.hpp"

namespace korvalith::testing {
namespace {

TEST(ClientConnectRefused, DisconnectsWithTheConnectTextAndRetriesAfterThreeSeconds) {
  ClientRig rig;
  test::RefusedPort refused;
  const int port = refused.port();
  rig.service().set_discovery_target("127.0.0.1", port);
  rig.start();

  const std::string reason = "ECONNREFUSED 127.0.0.1:" + std::to_string(port) + " actively refused connection";
  expect_wait_after(rig, reason, client::connection::Timings::UNABLE_TO_CONNECT);
  EXPECT_TRUE(rig.logs().contains("CONNECTING --> DISCONNECTED: " + reason));
  EXPECT_TRUE(rig.logs().contains("connecting duration"));
  // Nothing was open, so nothing was shut down.
  EXPECT_FALSE(rig.logs().contains("socket orderly shutdown"));
}

// The reconnect a failure scheduled belongs to that failure's disconnect. A request during
// the wait ends it: after "request_disconnect" no attempt follows at all, and after
// "request_connect" the next failure waits its own full three seconds (the first failure's
// timer would have cut that wait short).
struct DuringTheWait {
  const char* name;
  const char* request;
};

class ClientRequestDuringTheWait : public ::testing::TestWithParam<DuringTheWait> {};

TEST_P(ClientRequestDuringTheWait, EndsTheReconnectTheEarlierFailureScheduled) {
  const auto& c = GetParam();
  ClientRig rig;
  test::RefusedPort refused;
  const int port = refused.port();
  rig.service().set_discovery_target("127.0.0.1", port);
  rig.start();

  const std::string reason = "ECONNREFUSED 127.0.0.1:" + std::to_string(port) + " actively refused connection";
  auto with_reason = [](const std::string& text) {
    return [text](const world::Connection& connection) { return connection.info.value("reason", Json()) == Json(text); };
  };
  auto failed = rig.wait_status(ClientStatus::disconnected, 10, 1, with_reason(reason));
  ASSERT_TRUE(failed) << rig.logs().dump();

  if (std::string(c.request) == core::REQUEST_DISCONNECT) {
    rig.send(core::REQUEST_DISCONNECT, std::string("user asked"));
    ASSERT_TRUE(rig.next_disconnected(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_FALSE(rig.wait_status(ClientStatus::service_discovery, 0, failed->first));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    rig.send(core::REQUEST_CONNECT, std::string("user wants it now"));
    auto asked = rig.wait_status(ClientStatus::disconnected, 5, failed->first + 1, with_reason("user wants it now"));
    ASSERT_TRUE(asked);
    auto again = rig.wait_status(ClientStatus::disconnected, 10, asked->first + 1, with_reason(reason));
    ASSERT_TRUE(again) << rig.logs().dump();
    auto next = rig.wait_status(ClientStatus::service_discovery, 6, again->first + 1);
    ASSERT_TRUE(next);
    const double waited = next->second.first - again->second.first;
    EXPECT_GE(waited, client::connection::Timings::UNABLE_TO_CONNECT - 0.02);
    EXPECT_LE(waited, client::connection::Timings::UNABLE_TO_CONNECT + 0.5);
  }
  EXPECT_TRUE(rig.logs().contains("... reconnect of an earlier disconnect dropped"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientRequestDuringTheWait,
                         ::testing::Values(DuringTheWait{"disconnect", core::REQUEST_DISCONNECT},
                                           DuringTheWait{"connect", core::REQUEST_CONNECT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalith::testing
