// A discovery server that accepts and never answers: no timer of the agent guards the
// discovery, the engine's own time-out of the agent's timings ends it, and the next attempt
// follows after the discovery-failure wait. (The engines' own 6 s and 12 s are run in
// service_discovery_timeout_test.)

#include "client/connection/client_rig.hpp"

namespace korvalith::test {
namespace {

struct SilentCase {
  const char* name;
  std::string engine;
  double client::connection::Timings::*timeout;
  std::optional<std::string> reason;  // none: the libcurl engine's own text
};

class ClientSilentDiscovery : public ::testing::TestWithParam<SilentCase> {};

TEST_P(ClientSilentDiscovery, EndsWithTheEnginesTimeoutThenWaitsTheDiscoveryWait) {
  const auto& c = GetParam();
  RigOptions options;
  options.engine = c.engine;
  options.timings = short_timings();
  const double timeout = options.timings.*c.timeout;
  ClientRig rig(options);
  rig.service().set_discovery(dev_service::DiscoveryBehaviour::never_answer);
  rig.start();

  auto discovering = rig.wait_status(ClientStatus::service_discovery, 5);
  ASSERT_TRUE(discovering);
  auto failed = rig.wait_status(ClientStatus::disconnected, timeout + 5, discovering->index);
  ASSERT_TRUE(failed) << rig.logs().dump();
  const double phase = failed->at - discovering->at;
  EXPECT_GE(phase, timeout - 0.05);
  EXPECT_LE(phase, timeout + 1.5);
  const std::string reason = failed->connection.info.at("reason").get<std::string>();
  if (c.reason) {
    EXPECT_EQ(reason, *c.reason);
  }
  expect_wait_after(rig, reason, options.timings.UNABLE_TO_CONNECT_SERVICE_DISCOVERY);
  // Lets the next attempt's request end now rather than at its time-out.
  rig.service().stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientSilentDiscovery,
    ::testing::Values(SilentCase{"requests", "requests",
                                 &client::connection::Timings::REQUESTS_DISCOVERY_TIMEOUT,
                                 std::string("timeout after 2s")},
                      SilentCase{"libcurl", "pycurl", &client::connection::Timings::PYCURL_DISCOVERY_TIMEOUT,
                                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalith::test
