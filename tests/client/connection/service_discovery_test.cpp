#include "korvalith/client/connection/service_discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dev_service/certificates.hpp"
#include "dev_service/dev_service.hpp"
#include "korvalith/actors/actors.hpp"
#include "support/log_capture.hpp"
#include "support/recording_agent.hpp"

namespace {

using namespace std::chrono_literals;
using korvalith::Json;
using korvalith::client::connection::Heartbeat;
using korvalith::client::connection::pycurl_service_discovery;
using korvalith::client::connection::requests_service_discovery;
using korvalith::client::connection::ServiceDiscoveryFailPayload;
using korvalith::client::connection::ServiceDiscoveryPayload;
using korvalith::dev_service::DevService;
using korvalith::dev_service::DiscoveryBehaviour;
using korvalith::logs::Level;
using korvalith::testing::LogCapture;
using korvalith::testing::RecordingAgent;
using korvalith::world::HttpConfig;

using Body = void (*)(std::string, korvalith::defs::RequestHeaders, std::string, korvalith::actors::Mailbox,
                      HttpConfig, std::filesystem::path);

struct Engine {
  const char* name;
  Body body;
  const char* logger;
};
const Engine kEngines[] = {
    {"requests", &requests_service_discovery, "requests_service_discovery"},
    {"pycurl", &pycurl_service_discovery, "pycurl_discovery_requester"},
};

// Runs one discovery thread body against a recording "client" agent and returns the one message
// it posted.
class Discovery {
 public:
  Discovery() {
    agent_ = &static_cast<RecordingAgent&>(system_.add("client", std::make_unique<RecordingAgent>()));
    system_.start();
  }

  korvalith::actors::Message run(const Engine& engine, const std::string& url, const HttpConfig& config,
                                 korvalith::defs::RequestHeaders headers = {}) {
    auto mailbox = system_.get_mailbox(system_.agent_ref("client"), "service-discovery-mailbox-for-client");
    size_t before = agent_->messages().size();
    std::thread(engine.body, url, headers, "conn-42", mailbox, config, std::filesystem::path("/nonexistent"))
        .join();
    EXPECT_TRUE(agent_->wait_for_count(before + 1, 5.0));
    auto messages = agent_->messages();
    EXPECT_EQ(messages.size(), before + 1) << "exactly one message per discovery";
    return messages.back();
  }

 private:
  korvalith::actors::ActorSystem system_;
  RecordingAgent* agent_;
};

HttpConfig trusting(const DevService& service, const std::string& engine) {
  HttpConfig config;
  config.engine = engine;
  config.cacert_file = service.ca_file().string();
  return config;
}

std::string failure_reason(const korvalith::actors::Message& message) {
  EXPECT_EQ(message.event, "service_discovery_fail");
  if (message.event != "service_discovery_fail") return {};
  const auto& payload = korvalith::payload_as<ServiceDiscoveryFailPayload>(message.payload);
  EXPECT_EQ(payload.first, "conn-42");
  return payload.second;
}

std::vector<std::string> pem_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ServiceDiscovery, SuccessWithBothEnginesCarriesTheReplyAndTheHeaders) {
  DevService service;
  service.start();
  Discovery discovery;
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.name);
    korvalith::defs::RequestHeaders headers{{"X-Korvalith-Test", engine.name}, {"Accept", "application/json"}};
    auto message = discovery.run(engine, service.base_url() + "/client/discover?version=1", trusting(service, engine.name),
                                 headers);
    ASSERT_EQ(message.event, "service_discovery");
    EXPECT_EQ(message.sender, "service-discovery-mailbox-for-client");
    const auto& payload = korvalith::payload_as<ServiceDiscoveryPayload>(message.payload);
    EXPECT_EQ(payload.connection_id, "conn-42");
    EXPECT_EQ(payload.address, Json("127.0.0.1"));
    EXPECT_EQ(payload.port, Json(service.connection_port()));
    EXPECT_EQ(payload.version, Json("1"));
    EXPECT_EQ(payload.heartbeat, (Heartbeat{3, 10}));
    EXPECT_EQ(payload.api, std::nullopt);
    EXPECT_EQ(payload.remote_address, Json("127.0.0.1"));
    auto request = service.http_requests().back();
    EXPECT_EQ(request.query, "version=1");
    EXPECT_EQ(request.header("X-Korvalith-Test"), engine.name);
  }
}

TEST(ServiceDiscovery, FailuresWithBothEnginesGiveTheirReasons) {
  DevService service;
  service.start();
  korvalith::dev_service::CertificateAuthority other_ca(service.ca_file().parent_path() / "other-ca");
  Discovery discovery;
  const std::string netloc = "127.0.0.1:" + std::to_string(service.http_port());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(HttpConfig&)> configure;
    // Expected reason per engine; empty: only checked to be non-empty.
    std::string requests_reason;
    std::string pycurl_reason;
    bool certificate_logged;
  };
  const std::vector<Case> cases = {
      {"HTTP 500", [&] { service.set_discovery(DiscoveryBehaviour::http_500); }, [](HttpConfig&) {},
       "HTTP 500 from service discovery", "HTTP 500 from service discovery", false},
      {"malformed reply", [&] { service.set_discovery(DiscoveryBehaviour::malformed); }, [](HttpConfig&) {},
       "Response from service discovery is malformed", "Response from service discovery is malformed", false},
      {"body not JSON", [&] { service.set_discovery_reply(std::make_pair(200, std::string("<html>"))); },
       [](HttpConfig&) {}, "Korvalith is currently experiencing problems",
       "Korvalith is currently experiencing problems", false},
      {"unknown CA",
       [&] {
         service.set_discovery_reply(std::nullopt);
         service.set_discovery(DiscoveryBehaviour::normal);
       },
       [&](HttpConfig& c) { c.cacert_file = other_ca.ca_file().string(); },
       "SSL error - connection to \"" + netloc + "\" not secure", "", true},
      {"unknown CA without certificate checking", [] {},
       [&](HttpConfig& c) {
         c.cacert_file = other_ca.ca_file().string();
         c.ssl_verify = false;
       },
       "-", "-", false},
      {"unknown proxy type", [] {},
       [](HttpConfig& c) { c.proxy = korvalith::world::Proxy{"ftp", "127.0.0.1", "1", std::nullopt}; },
       "unknown error. Contact support if this persists", "unknown error. Contact support if this persists", false},
  };
  for (const auto& c : cases) {
    for (const auto& engine : kEngines) {
      SCOPED_TRACE(std::string(c.name) + " / " + engine.name);
      c.arrange();
      HttpConfig config = trusting(service, engine.name);
      c.configure(config);
      LogCapture capture;
      auto message = discovery.run(engine, service.base_url() + "/client/discover", config);
      const std::string& expected = engine.body == &requests_service_discovery ? c.requests_reason : c.pycurl_reason;
      if (expected == "-") {
        EXPECT_EQ(message.event, "service_discovery");
        continue;
      }
      std::string reason = failure_reason(message);
      if (expected.empty()) {
        EXPECT_FALSE(reason.empty());
      } else {
        EXPECT_EQ(reason, expected);
      }
      auto lines = capture.lines(engine.logger);
      ASSERT_FALSE(lines.empty());
      // The certificate comes first; then the error at warning.
      EXPECT_EQ(lines.front().level, c.certificate_logged ? Level::info : Level::warning);
      bool reason_logged = false;
      for (const auto& l : lines) reason_logged |= l.level == Level::info && l.text == reason;
      EXPECT_TRUE(reason_logged || lines.front().text == reason) << capture.dump();
      if (c.certificate_logged) {
        // Every line of the server certificate at info, before the reason.
        std::vector<std::string> info;
        for (const auto& l : lines)
          if (l.level == Level::info) info.push_back(l.text);
        auto cert = pem_lines(service.server_cert_file());
        ASSERT_GE(info.size(), cert.size() + 1) << capture.dump();
        EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + cert.size()), cert);
        EXPECT_EQ(info.back(), reason);
      } else {
        EXPECT_FALSE(capture.contains("-----BEGIN CERTIFICATE-----"));
      }
    }
  }
}

TEST(ServiceDiscovery, UnreachableServerGivesTheConnectReason) {
  // A port that was free a moment ago: bind, read the port, close.
  uint16_t port;
  {
    DevService probe;
    probe.start();
    port = probe.http_port();
  }
  Discovery discovery;
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.name);
    HttpConfig config;
    config.engine = engine.name;
    auto message = discovery.run(engine, "https://127.0.0.1:" + std::to_string(port) + "/client/discover", config);
    std::string reason = failure_reason(message);
    if (engine.body == &requests_service_discovery) {
      EXPECT_EQ(reason, "unable to connect to server. Check network connection");
    } else {
      EXPECT_NE(reason.find("onnect"), std::string::npos) << reason;
    }
  }
}

TEST(ServiceDiscovery, SameLogAndReasonTextLogsOneWarningOnly) {
  DevService service;
  service.set_discovery(DiscoveryBehaviour::http_500);
  service.start();
  Discovery discovery;
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.name);
    LogCapture capture;
    auto message = discovery.run(engine, service.base_url() + "/client/discover", trusting(service, engine.name));
    EXPECT_EQ(failure_reason(message), "HTTP 500 from service discovery");
    size_t info = 0;
    for (const auto& l : capture.lines(engine.logger)) info += l.level == Level::info;
    EXPECT_EQ(info, 0u) << capture.dump();
    EXPECT_TRUE(capture.contains(engine.logger, Level::warning, "HTTP 500 from service discovery"));
  }
}

}  // namespace
