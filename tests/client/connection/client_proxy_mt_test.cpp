// Discovery and the server connection through real proxies, with both HTTP engines: the whole
// attempt reaches the hand-shake and the proxy is named in the user-interface lines. The proxy's
// own log shows that both legs took it, even with the environment asking to go around it.

#include "client/connection/client_rig.hpp"
#include "support/dante.hpp"
#include "support/refused_port.hpp"
#include "support/scoped_env.hpp"
#include "support/tinyproxy.hpp"

namespace korvalith::test {
namespace {

struct ProxyCase {
  const char* name;
  std::string type;  // "socks4", "socks5" or "http"
  std::string engine;
};

class ClientThroughProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ClientThroughProxy, ReachesTheHandshake) {
  const auto& c = GetParam();
  std::optional<test::DanteProxy> dante;
  std::optional<test::TinyProxy> tiny;
  int port = 0;
  if (c.type != "http") {
    dante.emplace();
    if (!dante->skip_reason().empty()) GTEST_SKIP() << dante->skip_reason();
    port = dante->port();
  } else {
    tiny.emplace();
    if (!tiny->skip_reason().empty()) GTEST_SKIP() << tiny->skip_reason();
    port = tiny->port();
  }

  // Proxy variables for a proxy that is not there, and NO_PROXY naming the service's host: only
  // the configured proxy may be used.
  const test::RefusedPort nobody;
  const ScopedEnv environment(
      proxy_environment("http://127.0.0.1:" + std::to_string(nobody.port()), "127.0.0.1,localhost"));
  {
    RigOptions options;
    options.engine = c.engine;
    options.proxy = world::Proxy{c.type, "127.0.0.1", std::to_string(port), std::nullopt};
    ClientRig rig(options);
    // The server by name: SOCKS4 resolves it here, the other kinds let the proxy resolve it.
    rig.service().start();
    rig.service().set_discovery_target("localhost", rig.service().connection_port());
    rig.start(false);

    auto handshaked = rig.wait_status(ClientStatus::handshaked, 15);
    ASSERT_TRUE(handshaked) << rig.logs().dump();
    EXPECT_TRUE(rig.service().protocol_errors().empty());
    ASSERT_TRUE(rig.wait_seen("core", core::LOG_TO_GUI, 3, 2));
    auto lines = rig.gui_lines();
    EXPECT_EQ(lines.at(0).text, "Finding server with 127.0.0.1:" + std::to_string(rig.service().http_port()) +
                                    " using " + c.type + " proxy.");
    EXPECT_NE(lines.at(1).text.find(" using " + c.type + " proxy."), std::string::npos) << lines.at(1).text;
    EXPECT_TRUE(rig.logs().contains("proxy_settings " + options.proxy->str_redacted()));
    // The far end shown is the one the proxy reported, not the server itself.
    const auto statuses = rig.statuses();
    const Json address = statuses.at(3).connection.info.at("address");
    if (c.type == "http") {
      EXPECT_EQ(address, Json::array({"0.0.0.0", 0}));
    } else {
      EXPECT_NE(address, Json::array({"127.0.0.1", rig.service().connection_port()}));
    }
    // Both the discovery request and the server connection came through the proxy, as the
    // proxy itself saw them.
    EXPECT_EQ(rig.service().http_requests().size(), 1u);
    const int discovery_port = rig.service().http_port();
    const int connection_port = rig.service().connection_port();
    if (dante) {
      EXPECT_EQ(dante->connections_to(discovery_port), 1);
      EXPECT_GE(dante->connections_to(connection_port), 1);
    } else {
      EXPECT_EQ(tiny->requests_to(discovery_port), 1);
      EXPECT_GE(tiny->requests_to(connection_port), 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientThroughProxy,
                         ::testing::Values(ProxyCase{"socks5_requests", "socks5", "requests"},
                                           ProxyCase{"socks5_libcurl", "socks5", "pycurl"},
                                           ProxyCase{"socks4_requests", "socks4", "requests"},
                                           ProxyCase{"socks4_libcurl", "socks4", "pycurl"},
                                           ProxyCase{"http_requests", "http", "requests"},
                                           ProxyCase{"http_libcurl", "http", "pycurl"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalith::test
