#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dev_service/dev_service.hpp"
#include "korvalith/actors/actors.hpp"
#include "korvalith/client/connection/service_discovery.hpp"
#include "support/recording_agent.hpp"

namespace {

using korvalith::client::connection::PYCURL_DISCOVERY_TIMEOUT;
using korvalith::client::connection::pycurl_service_discovery;
using korvalith::client::connection::REQUESTS_DISCOVERY_TIMEOUT;
using korvalith::client::connection::requests_service_discovery;
using korvalith::client::connection::ServiceDiscoveryFailPayload;
using korvalith::dev_service::DevService;
using korvalith::dev_service::DiscoveryBehaviour;
using korvalith::testing::RecordingAgent;

// A discovery server that accepts and never answers: each engine gives up after its own
// time-out and reports it. Both run at once, so the test takes as long as the longer one.
TEST(ServiceDiscoveryTimeout, ServerThatNeverAnswersIsBoundedByTheEngineTimeout) {
  DevService service;
  service.set_discovery(DiscoveryBehaviour::never_answer);
  service.start();
  korvalith::actors::ActorSystem system;
  auto& agent = static_cast<RecordingAgent&>(system.add("client", std::make_unique<RecordingAgent>()));
  system.start();

  struct Run {
    const char* engine;
    decltype(&requests_service_discovery) body;
    int timeout;
    double elapsed = 0;
  };
  Run runs[] = {{"requests", &requests_service_discovery, REQUESTS_DISCOVERY_TIMEOUT},
                {"pycurl", &pycurl_service_discovery, PYCURL_DISCOVERY_TIMEOUT}};
  std::vector<std::thread> threads;
  for (auto& run : runs) {
    threads.emplace_back([&, r = &run] {
      korvalith::world::HttpConfig config;
      config.engine = r->engine;
      config.cacert_file = service.ca_file().string();
      auto mailbox = system.get_mailbox(system.agent_ref("client"), std::string("mailbox-") + r->engine);
      auto start = std::chrono::steady_clock::now();
      r->body(service.base_url() + "/client/discover", {}, r->engine, mailbox, config, {});
      r->elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(agent.wait_for_count(2, 5.0));
  for (const auto& run : runs) {
    SCOPED_TRACE(run.engine);
    auto message = agent.wait_for([&](const korvalith::actors::Message& m) {
      return m.sender == std::string("mailbox-") + run.engine;
    });
    ASSERT_TRUE(message);
    ASSERT_EQ(message->event, "service_discovery_fail");
    const auto& [id, reason] = korvalith::payload_as<ServiceDiscoveryFailPayload>(message->payload);
    EXPECT_EQ(id, run.engine);
    if (run.body == &requests_service_discovery) {
      EXPECT_EQ(reason, "timeout after 6s");
    } else {
      EXPECT_NE(reason.find("timed out"), std::string::npos) << reason;
    }
    // Bounded by the engine's own time-out, not by anything longer.
    EXPECT_GE(run.elapsed, run.timeout - 0.5);
    EXPECT_LT(run.elapsed, run.timeout + 5.0);
  }
}

}  // namespace
