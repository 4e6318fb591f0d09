// A discovery server that accepts and never answers: no timer of the agent guards the
// discovery, the engine's own time-out ends it (6 s for the first engine, 12 s for libcurl),
// and the next attempt follows five seconds later.

#include "client/connection/client_rig.hpp"

namespace korvalith::testing {
namespace {

struct SilentCase {
  const char* name;
  std::string engine;
  double timeout;
  std::optional<std::string> reason;  // none: the libcurl engine's own text
};

class ClientSilentDiscovery : public ::testing::TestWithParam<SilentCase> {};

TEST_P(ClientSilentDiscovery, EndsWithTheEnginesTimeoutThenWaitsFiveSeconds) {
  const auto& c = GetParam();
  RigOptions options;
  options.engine = c.engine;
  ClientRig rig(options);
  rig.service().set_discovery(dev_service::DiscoveryBehaviour::never_answer);
  rig.start();

  auto discovering = rig.wait_status(ClientStatus::service_discovery, 5);
  ASSERT_TRUE(discovering);
  auto failed = rig.wait_status(ClientStatus::disconnected, c.timeout + 5, discovering->first);
  ASSERT_TRUE(failed) << rig.logs().dump();
  const double phase = failed->second.first - discovering->second.first;
  EXPECT_GE(phase, c.timeout - 0.05);
  EXPECT_LE(phase, c.timeout + 1.5);
  const std::string reason = failed->second.second.info.at("reason").get<std::string>();
  if (c.reason) {
    EXPECT_EQ(reason, *c.reason);
  }
  expect_wait_after(rig, reason, client::connection::Timings::UNABLE_TO_CONNECT_SERVICE_DISCOVERY);
  // Lets the next attempt's request end now rather than at its time-out.
  rig.service().stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientSilentDiscovery,
                         ::testing::Values(SilentCase{"requests", "requests", 6, std::string("timeout after 6s")},
                                           SilentCase{"libcurl", "pycurl", 12, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalith::testing
