#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/transport/transport_fixture.hpp"
#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/client/transport/connect.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/net/errors.hpp"
#include "net/net_fixture.hpp"
#include "support/dante.hpp"
#include "support/tinyproxy.hpp"

namespace korvalith::client::transport {
namespace {

using korvalith::test::DanteProxy;
using korvalith::test::TinyProxy;
using korvalith::test::TlsServer;
using test::Pki;
using test::RefusedPort;

// Real proxies, started once for the whole suite.
class ThroughProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dante_ = new DanteProxy();
    dante_user_ = new DanteProxy(DanteProxy::Options{true});
    tinyproxy_ = new TinyProxy();
    tinyproxy_auth_ = new TinyProxy(TinyProxy::Options{"kvuser", "http-proxy-pass"});
  }
  static void TearDownTestSuite() {
    delete dante_;
    delete dante_user_;
    delete tinyproxy_;
    delete tinyproxy_auth_;
  }
  static world::Proxy record(const std::string& type, int port,
                             std::optional<std::pair<std::string, std::string>> auth = std::nullopt) {
    return world::Proxy{type, "127.0.0.1", std::to_string(port), std::move(auth)};
  }
  static void skip_unless_running() {
    for (const std::string* reason : {&dante_->skip_reason(), &dante_user_->skip_reason(),
                                      &tinyproxy_->skip_reason(), &tinyproxy_auth_->skip_reason()}) {
      if (!reason->empty()) GTEST_SKIP() << *reason;
    }
  }

  static DanteProxy* dante_;
  static DanteProxy* dante_user_;
  static TinyProxy* tinyproxy_;
  static TinyProxy* tinyproxy_auth_;
  Pki pki;
};

DanteProxy* ThroughProxy::dante_ = nullptr;
DanteProxy* ThroughProxy::dante_user_ = nullptr;
TinyProxy* ThroughProxy::tinyproxy_ = nullptr;
TinyProxy* ThroughProxy::tinyproxy_auth_ = nullptr;

TEST_F(ThroughProxy, EveryKindCarriesAVerifiedTlsConnection) {
  skip_unless_running();
  TlsServer server(pki.good, TlsServer::Mode::echo);
  struct Case {
    const char* name;
    world::Proxy proxy;
    bool proxy_reports_address;  // HTTP proxies report none: 0.0.0.0:0
    std::string host = "127.0.0.1";
  };
  const std::vector<Case> cases = {
      {"SOCKS4", record("socks4", dante_->port()), true},
      // SOCKS4 resolves the name here: Dante refuses the 4a form that would carry it.
      {"SOCKS4 by name", record("socks4", dante_->port()), true, "localhost"},
      {"SOCKS5", record("socks5", dante_->port()), true},
      {"SOCKS5 by name", record("socks5", dante_->port()), true, "localhost"},
      {"SOCKS5 with user",
       record("socks5", dante_user_->port(), std::pair(dante_user_->username(), dante_user_->password())),
       true},
      {"HTTP CONNECT", record("http", tinyproxy_->port()), false},
      {"HTTP CONNECT by name", record("http", tinyproxy_->port()), false, "localhost"},
      {"HTTP CONNECT with user",
       record("http", tinyproxy_auth_->port(),
              std::pair<std::string, std::string>("kvuser", "http-proxy-pass")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedSocket connected;
    try {
      connected = create_socket(c.host, server.port(), c.proxy, pki.trusting(), 5);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
      continue;
    }
    EXPECT_EQ(connected.socket->timeout(), 5.0);  // keeps the blocking time-out
    if (c.proxy_reports_address) {
      EXPECT_EQ(connected.endpoint_address.host, "127.0.0.1");
      EXPECT_NE(connected.endpoint_address.port, 0);
    } else {
      EXPECT_EQ(connected.endpoint_address, (EndpointAddress{"0.0.0.0", 0}));
    }
    Frame frame = frame_message("HEARTBEAT", Json::array());
    connected.socket->send_all(frame.header);
    Bytes back(frame.header.size());
    connected.socket->recv_exact(back);
    EXPECT_EQ(back, frame.header);
    connected.socket->close();
  }
}

TEST_F(ThroughProxy, FailuresAreSocksProxyErrorsWithTheProxyClientsText) {
  skip_unless_running();
  const RefusedPort refused_target;
  const RefusedPort refused_proxy;
  const int nobody = refused_target.port();
  struct Case {
    const char* name;
    world::Proxy proxy;
    bool carries_socket_error;
  };
  const std::vector<Case> cases = {
      // The proxy refuses to reach a port where nothing listens.
      {"SOCKS5 target refused", record("socks5", dante_->port()), false},
      {"SOCKS4 target refused", record("socks4", dante_->port()), false},
      {"HTTP target refused", record("http", tinyproxy_->port()), false},
      {"SOCKS5 wrong password",
       record("socks5", dante_user_->port(),
              std::pair<std::string, std::string>(dante_user_->username(), "not-it")),
       false},
      // The proxy itself is not there: the connection-refused error is underneath.
      {"no proxy listening", record("socks5", refused_proxy.port()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      create_socket("127.0.0.1", nobody, c.proxy, pki.trusting(), 5);
      ADD_FAILURE() << "connected";
    } catch (const SocksProxyError& error) {
      EXPECT_EQ(error.proxy, c.proxy);
      EXPECT_EQ(std::string(error.what()), std::string(error.proxy_err.what()));
      EXPECT_EQ(error.msg_full, error.what());
      EXPECT_EQ(std::string(error.what()).find("actively refused"), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("not-it"), std::string::npos) << "password in the text";
      EXPECT_EQ(error.socket_err != nullptr, c.carries_socket_error) << error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a proxy error: " << error.what();
    }
  }
}

// The connect thread as the agent starts it, to a server named by discovery: through SOCKS4 the
// name is resolved here, and the proxy's log shows the tunnel it opened.
TEST_F(ThroughProxy, ConnectThreadReachesANamedServerThroughSocks4) {
  skip_unless_running();
  TlsServer server(pki.good, TlsServer::Mode::echo);
  test::Harness harness;
  std::thread(create_socket_thread, std::string("conn-s4"), std::string("localhost"), server.port(),
              std::optional<world::Proxy>(record("socks4", dante_->port())),
              harness.mailbox("listener-mailbox-for-client-conn-s4"), pki.trusting(), 10.0)
      .detach();
  auto message = harness.agent->wait_for(connection::ClientEvents::CONNECTING_COMPLETE, 20);
  ASSERT_TRUE(message);
  auto payload = payload_as<ConnectingCompletePayload>(message->payload);
  ASSERT_TRUE(payload.success) << payload.msg;
  std::get<ConnectedSocket>(payload.ret).socket->close();
  EXPECT_EQ(dante_->connections_to(server.port()), 1);
}

// Scripted proxies for what a real one does not do on purpose: answer slowly or garbled. Both
// are the proxy client's errors, in time.
TEST_F(ThroughProxy, SlowOrGarbledProxyIsAProxyError) {
  struct Case {
    const char* name;
    std::string reply;
    double interval;
    double timeout;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"reply head trickled past the time-out", "HTTP/1.1 200 Connection established\r\n\r\n", 0.15, 1, true},
      {"code of four digits", "HTTP/1.1 2001 Not a status\r\n\r\n", 0, 5, false},
      {"code run into the reason", "HTTP/1.1 200abc\r\n\r\n", 0, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer proxy(pki.good, TlsServer::Options{TlsServer::Mode::script,
                                                 test::http_proxy_answering(c.reply, c.interval), false});
    const world::Proxy used = record("http", proxy.port());
    try {
      create_socket("127.0.0.1", 443, used, pki.trusting(), c.timeout);
      ADD_FAILURE() << "the tunnel opened";
    } catch (const SocksProxyError& error) {
      EXPECT_EQ(error.proxy, used);
      EXPECT_EQ(error.socket_err != nullptr, c.timed_out) << error.what();
      if (c.timed_out) {
        EXPECT_THROW(std::rethrow_exception(error.socket_err), TimeoutError);
      } else {
        const std::string line = c.reply.substr(0, c.reply.find('\r'));
        EXPECT_NE(std::string(error.what()).find(line), std::string::npos) << error.what();
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a proxy error: " << error.what();
    }
  }
}

}  // namespace
}  // namespace korvalith::client::transport
