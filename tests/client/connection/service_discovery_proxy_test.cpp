#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dev_service/dev_service.hpp"
#include "support/refused_port.hpp"
#include "korvalith/actors/actors.hpp"
#include "korvalith/client/connection/service_discovery.hpp"
#include "support/dante.hpp"
#include "support/recording_agent.hpp"
#include "support/scoped_env.hpp"
#include "support/tinyproxy.hpp"

namespace {

using korvalith::Json;
using korvalith::client::connection::pycurl_service_discovery;
using korvalith::client::connection::requests_service_discovery;
using korvalith::client::connection::ServiceDiscoveryFailPayload;
using korvalith::client::connection::ServiceDiscoveryPayload;
using korvalith::dev_service::DevService;
using korvalith::test::RecordingAgent;
using korvalith::world::Proxy;

// Discovery through real proxies, Dante for SOCKS and tinyproxy for HTTP CONNECT, with both
// engines. A proxy at a closed port or with wrong credentials fails, which shows the request
// really takes the proxy's road.
class DiscoveryThroughProxies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dante_ = new korvalith::test::DanteProxy();
    dante_user_ = new korvalith::test::DanteProxy(korvalith::test::DanteProxy::Options{true});
    tinyproxy_ = new korvalith::test::TinyProxy();
    tinyproxy_auth_ =
        new korvalith::test::TinyProxy(korvalith::test::TinyProxy::Options{"kvuser", "s3cret-pass"});
  }
  static void TearDownTestSuite() {
    delete dante_;
    delete dante_user_;
    delete tinyproxy_;
    delete tinyproxy_auth_;
  }

  void SetUp() override {
    agent_ = &korvalith::test::add_recorder(system_, "client");
    system_.start();
    service_.start();
  }

  korvalith::actors::Message run(const char* engine, const std::optional<Proxy>& proxy) {
    korvalith::world::HttpConfig config;
    config.engine = engine;
    config.cacert_file = service_.ca_file().string();
    config.proxy = proxy;
    auto mailbox = system_.get_mailbox(system_.agent_ref("client"), "service-discovery-mailbox-for-client");
    size_t before = agent_->messages().size();
    auto body = std::string(engine) == "pycurl" ? &pycurl_service_discovery : &requests_service_discovery;
    body(service_.base_url() + "/client/discover", {}, "conn-7", mailbox, config,
         korvalith::client::connection::Timings{});
    EXPECT_TRUE(agent_->wait_for_count(before + 1, 5.0));
    return agent_->messages().back();
  }

  static std::string port(int p) { return std::to_string(p); }

  static korvalith::test::DanteProxy* dante_;
  static korvalith::test::DanteProxy* dante_user_;
  static korvalith::test::TinyProxy* tinyproxy_;
  static korvalith::test::TinyProxy* tinyproxy_auth_;
  korvalith::actors::ActorSystem system_;
  RecordingAgent* agent_ = nullptr;
  DevService service_;
};

korvalith::test::DanteProxy* DiscoveryThroughProxies::dante_ = nullptr;
korvalith::test::DanteProxy* DiscoveryThroughProxies::dante_user_ = nullptr;
korvalith::test::TinyProxy* DiscoveryThroughProxies::tinyproxy_ = nullptr;
korvalith::test::TinyProxy* DiscoveryThroughProxies::tinyproxy_auth_ = nullptr;

TEST_F(DiscoveryThroughProxies, BothEnginesReachTheServiceThroughEveryProxyKind) {
  struct Case {
    const char* name;
    std::string skip;
    std::function<Proxy()> proxy;
    std::function<int(int)> seen_by_proxy;  // requests to this port, from the proxy's log
  };
  auto dante_saw = [](int p) { return dante_->connections_to(p); };
  std::vector<Case> cases = {
      {"SOCKS5", dante_->skip_reason(),
       [] {
         return Proxy{"socks5", "127.0.0.1", port(dante_->port()), std::nullopt};
       },
       dante_saw},
      {"SOCKS4", dante_->skip_reason(),
       [] {
         return Proxy{"socks4", "127.0.0.1", port(dante_->port()), std::nullopt};
       },
       dante_saw},
      {"SOCKS5 with a user", dante_user_->skip_reason(),
       [] {
         return Proxy{"socks5", "127.0.0.1", port(dante_user_->port()),
                      std::make_pair(dante_user_->username(), dante_user_->password())};
       },
       [](int p) { return dante_user_->connections_to(p); }},
      {"HTTP CONNECT", tinyproxy_->skip_reason(),
       [] {
         return Proxy{"http", "127.0.0.1", port(tinyproxy_->port()), std::nullopt};
       },
       [](int p) { return tinyproxy_->requests_to(p); }},
      {"HTTP CONNECT with Basic auth", tinyproxy_auth_->skip_reason(),
       [] {
         return Proxy{"http", "127.0.0.1", port(tinyproxy_auth_->port()),
                      std::make_pair("kvuser", "s3cret-pass")};
       },
       [](int p) { return tinyproxy_auth_->requests_to(p); }},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    if (!c.skip.empty()) {
      skipped.push_back(std::string(c.name) + ": " + c.skip);
      continue;
    }
    for (const char* engine : {"requests", "pycurl"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + engine);
      const int seen_before = c.seen_by_proxy(service_.http_port());
      auto message = run(engine, c.proxy());
      ASSERT_EQ(message.event, "service_discovery")
          << (message.event == "service_discovery_fail"
                  ? korvalith::payload_as<ServiceDiscoveryFailPayload>(message.payload).second
                  : "");
      const auto& payload = korvalith::payload_as<ServiceDiscoveryPayload>(message.payload);
      EXPECT_EQ(payload.port, Json(service_.connection_port()));
      EXPECT_EQ(c.seen_by_proxy(service_.http_port()), seen_before + 1)
          << "the request went around the proxy";
    }
  }
  if (skipped.size() == cases.size()) GTEST_SKIP() << "no proxy could run: " << skipped.front();
  for (const auto& s : skipped) std::cout << "[  SKIPPED ] " << s << "\n";
}

TEST_F(DiscoveryThroughProxies, ProxyThatCannotBeUsedFailsTheDiscovery) {
  if (!tinyproxy_auth_->skip_reason().empty()) GTEST_SKIP() << tinyproxy_auth_->skip_reason();
  korvalith::test::RefusedPort refused;
  const int closed_port = refused.port();
  struct Case {
    const char* name;
    Proxy proxy;
    std::string requests_reason;
  };
  std::vector<Case> cases = {
      {"SOCKS5 at a closed port", Proxy{"socks5", "127.0.0.1", port(closed_port), std::nullopt},
       "unable to connect to server. Check network connection"},
      {"HTTP at a closed port", Proxy{"http", "127.0.0.1", port(closed_port), std::nullopt},
       "unable to connect to server. Check network connection"},
      {"HTTP with a wrong password",
       Proxy{"http", "127.0.0.1", port(tinyproxy_auth_->port()), std::make_pair("kvuser", "wrong")},
       "unable to connect to server. Check network connection"},
  };
  for (const auto& c : cases) {
    for (const char* engine : {"requests", "pycurl"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + engine);
      auto message = run(engine, c.proxy);
      ASSERT_EQ(message.event, "service_discovery_fail");
      const auto& [id, reason] = korvalith::payload_as<ServiceDiscoveryFailPayload>(message.payload);
      EXPECT_EQ(id, "conn-7");
      if (std::string(engine) == "requests") {
        EXPECT_EQ(reason, c.requests_reason);
      } else {
        EXPECT_FALSE(reason.empty());
      }
      // The password never shows in the reason.
      EXPECT_EQ(reason.find("wrong"), std::string::npos) << reason;
    }
  }
}

// The configured proxy or none: the environment's proxy variables neither add a proxy nor take
// the configured one away, as the proxies' own logs show.
TEST_F(DiscoveryThroughProxies, OnlyTheConfiguredProxyIsUsedWhateverTheEnvironmentSays) {
  if (!dante_->skip_reason().empty()) GTEST_SKIP() << dante_->skip_reason();
  if (!tinyproxy_->skip_reason().empty()) GTEST_SKIP() << tinyproxy_->skip_reason();
  const std::string tinyproxy_url = "http://127.0.0.1:" + port(tinyproxy_->port());
  struct Case {
    const char* name;
    std::optional<Proxy> configured;
    std::string no_proxy;
  };
  const std::vector<Case> cases = {
      {"none configured, the environment names one", std::nullopt, ""},
      {"one configured, NO_PROXY names the service's host",
       Proxy{"socks5", "127.0.0.1", port(dante_->port()), std::nullopt}, "127.0.0.1,localhost"},
  };
  const int service_port = service_.http_port();
  for (const auto& c : cases) {
    const korvalith::test::ScopedEnv environment(
        korvalith::test::proxy_environment(tinyproxy_url, c.no_proxy));
    for (const char* engine : {"requests", "pycurl"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + engine);
      const int through_dante = dante_->connections_to(service_port);
      const int through_tinyproxy = tinyproxy_->requests_to(service_port);
      auto message = run(engine, c.configured);
      ASSERT_EQ(message.event, "service_discovery")
          << korvalith::payload_as<ServiceDiscoveryFailPayload>(message.payload).second;
      EXPECT_EQ(tinyproxy_->requests_to(service_port), through_tinyproxy)
          << "went to the environment's proxy";
      EXPECT_EQ(dante_->connections_to(service_port), through_dante + (c.configured ? 1 : 0));
    }
  }
}

}  // namespace
