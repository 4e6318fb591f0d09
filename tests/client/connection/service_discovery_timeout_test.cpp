#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dev_service/certificates.hpp"
#include "dev_service/dev_service.hpp"
#include "korvalith/actors/actors.hpp"
#include "korvalith/client/connection/service_discovery.hpp"
#include "support/log_capture.hpp"
#include "support/recording_agent.hpp"
#include "support/temp_folder.hpp"
#include "support/tls_server.hpp"

namespace {

using korvalith::client::connection::pycurl_service_discovery;
using korvalith::client::connection::requests_service_discovery;
using korvalith::client::connection::ServiceDiscoveryFailPayload;
using korvalith::dev_service::DevService;
using korvalith::dev_service::DiscoveryBehaviour;
using korvalith::test::RecordingAgent;

// A discovery server that never answers: each engine gives up after its time-out of the
// application's waits (6 s and 12 s, run in real time here) and reports it, whether the silence
// comes after the request or already in the TLS hand-shake (a hand-shake that times out is a
// time-out, not a TLS failure). All runs go at once, so the test takes as long as the longest one.
TEST(ServiceDiscoveryTimeout, ServerThatNeverAnswersIsBoundedByTheEngineTimeout) {
  DevService service;
  service.set_discovery(DiscoveryBehaviour::never_answer);
  service.start();
  korvalith::test::TempFolder folder;
  korvalith::dev_service::CertificateAuthority ca(folder / "ca");
  auto certificate = ca.issue("server", "127.0.0.1", {"localhost"}, {"127.0.0.1"});
  korvalith::test::TlsServer silent_handshake(certificate, korvalith::test::TlsServer::Mode::silent);

  korvalith::actors::ActorSystem system;
  auto& agent = korvalith::test::add_recorder(system, "client");
  system.start();
  korvalith::test::LogCapture capture;

  struct Run {
    std::string id;
    const char* engine;
    decltype(&requests_service_discovery) body;
    int timeout;
    std::string url;
    std::string ca_file;
    double elapsed = 0;
  };
  const std::string silent_url =
      "https://127.0.0.1:" + std::to_string(silent_handshake.port()) + "/client/discover";
  std::vector<Run> runs;
  for (const auto& [where, url, ca_file] :
       {std::tuple{"after-request", service.base_url() + "/client/discover", service.ca_file().string()},
        std::tuple{"in-handshake", silent_url, ca.ca_file().string()}}) {
    runs.push_back(
        {std::string("requests-") + where, "requests", &requests_service_discovery, 6, url, ca_file});
    runs.push_back({std::string("pycurl-") + where, "pycurl", &pycurl_service_discovery, 12, url, ca_file});
  }
  std::vector<std::thread> threads;
  for (auto& run : runs) {
    threads.emplace_back([&, r = &run] {
      korvalith::world::HttpConfig config;
      config.engine = r->engine;
      config.cacert_file = r->ca_file;
      auto mailbox = system.get_mailbox(system.agent_ref("client"), "mailbox-" + r->id);
      auto start = std::chrono::steady_clock::now();
      r->body(r->url, {}, r->id, mailbox, config, korvalith::client::connection::Timings{});
      r->elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(agent.wait_for_count(runs.size(), 5.0));
  for (const auto& run : runs) {
    SCOPED_TRACE(run.id);
    auto message =
        agent.wait_for([&](const korvalith::actors::Message& m) { return m.sender == "mailbox-" + run.id; });
    ASSERT_TRUE(message);
    ASSERT_EQ(message->event, "service_discovery_fail");
    const auto& [id, reason] = korvalith::payload_as<ServiceDiscoveryFailPayload>(message->payload);
    EXPECT_EQ(id, run.id);
    if (run.body == &requests_service_discovery) {
      EXPECT_EQ(reason, "timeout after 6s");
    } else {
      EXPECT_NE(reason.find("timed out"), std::string::npos) << reason;
    }
    // Bounded by the engine's own time-out, not by anything longer.
    EXPECT_GE(run.elapsed, run.timeout - 0.5);
    EXPECT_LT(run.elapsed, run.timeout + 5.0);
  }
  // A time-out is no TLS failure: no certificate is fetched and logged.
  EXPECT_FALSE(capture.contains("-----BEGIN CERTIFICATE-----")) << capture.dump();
}

}  // namespace
