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
#include "support/temp_folder.hpp"
#include "support/tls_server.hpp"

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
using korvalith::test::LogCapture;
using korvalith::test::RecordingAgent;
using korvalith::test::TlsServer;
using korvalith::world::HttpConfig;

using Body = void (*)(std::string, korvalith::defs::RequestHeaders, std::string, korvalith::actors::Mailbox,
                      HttpConfig, korvalith::client::connection::Timings);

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
    agent_ = &korvalith::test::add_recorder(system_, "client");
    system_.start();
  }

  korvalith::actors::Message run(const Engine& engine, const std::string& url, const HttpConfig& config,
                                 korvalith::defs::RequestHeaders headers = {}) {
    auto mailbox = system_.get_mailbox(system_.agent_ref("client"), "service-discovery-mailbox-for-client");
    size_t before = agent_->messages().size();
    std::thread(engine.body, url, headers, "conn-42", mailbox, config,
                korvalith::client::connection::Timings{})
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
    korvalith::defs::RequestHeaders headers{{"X-Korvalith-Test", engine.name},
                                            {"Accept", "application/json"}};
    auto message = discovery.run(engine, service.base_url() + "/client/discover?version=1",
                                 trusting(service, engine.name), headers);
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
       [](HttpConfig& c) {
         c.proxy = korvalith::world::Proxy{"ftp", "127.0.0.1", "1", std::nullopt};
       },
       "unknown error. Contact support if this persists", "unknown error. Contact support if this persists",
       false},
  };
  for (const auto& c : cases) {
    for (const auto& engine : kEngines) {
      SCOPED_TRACE(std::string(c.name) + " / " + engine.name);
      c.arrange();
      HttpConfig config = trusting(service, engine.name);
      c.configure(config);
      LogCapture capture;
      auto message = discovery.run(engine, service.base_url() + "/client/discover", config);
      const std::string& expected =
          engine.body == &requests_service_discovery ? c.requests_reason : c.pycurl_reason;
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
    auto message =
        discovery.run(engine, "https://127.0.0.1:" + std::to_string(port) + "/client/discover", config);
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
    auto message =
        discovery.run(engine, service.base_url() + "/client/discover", trusting(service, engine.name));
    EXPECT_EQ(failure_reason(message), "HTTP 500 from service discovery");
    size_t info = 0;
    for (const auto& l : capture.lines(engine.logger)) info += l.level == Level::info;
    EXPECT_EQ(info, 0u) << capture.dump();
    EXPECT_TRUE(capture.contains(engine.logger, Level::warning, "HTTP 500 from service discovery"));
  }
}

// An HTTP response with a discovery reply that announces `port`.
std::string discovery_response(int port) {
  const std::string body = Json{{"client", Json::array({"127.0.0.1", port, "1"})}}.dump();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ServiceDiscovery, CertificateForAnotherNameIsATlsFailureWithBothEngines) {
  korvalith::test::TempFolder folder;
  korvalith::dev_service::CertificateAuthority ca(folder / "ca");
  const auto other_name = ca.issue("other", "wrong.example", {"wrong.example"}, {});
  TlsServer server(other_name, TlsServer::http_response(discovery_response(4242)));
  const std::string netloc = "127.0.0.1:" + std::to_string(server.port());
  Discovery discovery;
  for (const auto& engine : kEngines) {
    for (bool verify : {true, false}) {
      SCOPED_TRACE(std::string(engine.name) + (verify ? " / checked" : " / not checked"));
      HttpConfig config;
      config.engine = engine.name;
      config.cacert_file = ca.ca_file().string();  // the issuer is trusted, the name is wrong
      config.ssl_verify = verify;
      LogCapture capture;
      auto message = discovery.run(engine, "https://" + netloc + "/client/discover", config);
      if (!verify) {
        EXPECT_EQ(message.event, "service_discovery");
        continue;
      }
      const std::string reason = failure_reason(message);
      if (engine.body == &requests_service_discovery) {
        EXPECT_EQ(reason, "SSL error - connection to \"" + netloc + "\" not secure");
      } else {
        EXPECT_FALSE(reason.empty());
      }
      // Told as a TLS failure: the certificate the server showed is logged.
      auto cert = pem_lines(other_name.cert_file);
      bool logged = false;
      for (const auto& l : capture.lines(engine.logger))
        logged |= l.level == Level::info && l.text == cert.at(1);
      EXPECT_TRUE(logged) << capture.dump();
    }
  }
}

// libcurl follows one redirect that keeps or raises the scheme; a plain-text leg from https is
// refused before anything is sent to it. The first engine follows none.
TEST(ServiceDiscovery, RedirectsKeepOrRaiseTheScheme) {
  korvalith::test::TempFolder folder;
  korvalith::dev_service::CertificateAuthority ca(folder / "ca");
  const auto certificate = ca.issue("server", "127.0.0.1", {"localhost"}, {"127.0.0.1"});
  TlsServer https_target(certificate, TlsServer::http_response(discovery_response(4242)));
  TlsServer http_target(
      certificate,
      TlsServer::Options{TlsServer::Mode::script, TlsServer::http_response(discovery_response(4242)), false});
  auto url = [](bool tls, const TlsServer& server) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) +
           "/client/discover";
  };
  auto redirect_to = [](const std::string& location) {
    return TlsServer::http_response("HTTP/1.1 302 Found\r\nLocation: " + location +
                                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  struct Case {
    const char* name;
    bool from_tls;
    const TlsServer* target;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"https to https", true, &https_target, true},
      {"https to http", true, &http_target, false},
      {"http to https", false, &https_target, true},
  };
  Discovery discovery;
  for (const auto& c : cases) {
    const bool target_tls = c.target == &https_target;
    TlsServer from(certificate, TlsServer::Options{TlsServer::Mode::script,
                                                   redirect_to(url(target_tls, *c.target)), c.from_tls});
    for (const auto& engine : kEngines) {
      SCOPED_TRACE(std::string(c.name) + " / " + engine.name);
      HttpConfig config;
      config.engine = engine.name;
      config.cacert_file = ca.ca_file().string();
      const int reached_before = c.target->accepted();
      auto message = discovery.run(engine, url(c.from_tls, from), config);
      if (engine.body == &requests_service_discovery) {
        EXPECT_EQ(failure_reason(message), "HTTP 302 from service discovery");
        EXPECT_EQ(c.target->accepted(), reached_before);
      } else if (c.followed) {
        ASSERT_EQ(message.event, "service_discovery") << failure_reason(message);
        EXPECT_EQ(korvalith::payload_as<ServiceDiscoveryPayload>(message.payload).port, Json(4242));
        EXPECT_EQ(c.target->accepted(), reached_before + 1);
      } else {
        EXPECT_FALSE(failure_reason(message).empty());
        EXPECT_EQ(c.target->accepted(), reached_before) << "the plain-text leg was taken";
      }
    }
  }
}

// Both engines take a reply up to one limit and stop at it, with the same text.
TEST(ServiceDiscovery, BothEnginesStopAtOneBodyLimit) {
  using korvalith::client::connection::DISCOVERY_BODY_LIMIT;
  DevService service;
  service.start();
  const std::string reply = R"({"client": ["127.0.0.1", 4242, "1"]})";
  struct Case {
    const char* name;
    std::size_t size;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"at the limit", DISCOVERY_BODY_LIMIT, true},
      {"over the limit", 8 * DISCOVERY_BODY_LIMIT, false},
  };
  Discovery discovery;
  for (const auto& c : cases) {
    // Trailing blanks keep it valid JSON: only the size decides.
    service.set_discovery_reply(std::make_pair(200, reply + std::string(c.size - reply.size(), ' ')));
    for (const auto& engine : kEngines) {
      SCOPED_TRACE(std::string(c.name) + " / " + engine.name);
      LogCapture capture;
      auto message =
          discovery.run(engine, service.base_url() + "/client/discover", trusting(service, engine.name));
      if (c.taken) {
        EXPECT_EQ(message.event, "service_discovery");
        continue;
      }
      const std::string reason = failure_reason(message);
      if (engine.body == &pycurl_service_discovery) {
        EXPECT_EQ(reason, "body limit exceeded");
      }
      EXPECT_TRUE(capture.contains(engine.logger, Level::warning, "body limit exceeded")) << capture.dump();
    }
  }
}

}  // namespace
