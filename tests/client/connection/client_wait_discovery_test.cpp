// A failed discovery ends the attempt with the reason the discovery gave and the next attempt
// follows after the discovery-failure wait.

#include "client/connection/client_rig.hpp"

namespace korvalith::test {
namespace {

struct DiscoveryCase {
  const char* name;
  dev_service::DiscoveryBehaviour behaviour;
  std::string engine;
  std::string reason;
};

class ClientDiscoveryFailure : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(ClientDiscoveryFailure, DisconnectsWithTheReasonAndRetriesAfterTheDiscoveryWait) {
  const auto& c = GetParam();
  RigOptions options;
  options.engine = c.engine;
  options.timings = short_timings();
  ClientRig rig(options);
  rig.service().set_discovery(c.behaviour);
  rig.start();

  expect_wait_after(rig, c.reason, options.timings.UNABLE_TO_CONNECT_SERVICE_DISCOVERY);
  // No timer guards the discovery: the attempt never reached the connect.
  for (auto kind : rig.status_kinds()) EXPECT_NE(kind, ClientStatus::connecting);
  bool gui = false;
  for (const auto& line : rig.gui_lines()) {
    gui = gui || (line.event == world::GuiLogEvent::CLIENT_DISCONNECTED &&
                  line.text.find("; " + c.reason + ".") != std::string::npos);
  }
  EXPECT_TRUE(gui);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientDiscoveryFailure,
    ::testing::Values(DiscoveryCase{"http_500", dev_service::DiscoveryBehaviour::http_500, "requests",
                                    "HTTP 500 from service discovery"},
                      DiscoveryCase{"malformed_libcurl", dev_service::DiscoveryBehaviour::malformed, "pycurl",
                                    "Response from service discovery is malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalith::test
