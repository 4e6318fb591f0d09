// The first HTTP engine's client: GET over the connector, direct and through every proxy kind,
// and its failures told apart.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>

#include "korvalith/net/http_client.hpp"
#include "net/net_fixture.hpp"
#include "net/proxied_fixture.hpp"
#include "support/refused_port.hpp"
#include "support/tls_server.hpp"

namespace korvalith::net {
namespace {

using test::Certificates;
using test::TlsServer;

// The body is exactly 15 bytes long, as Content-Length states; the two must be changed together.
const std::string ok_reply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
    "{\"client\": [1]}";

// An HTTP server that records the request head it got and answers with `reply`.
struct RecordingServer {
  // Guards head, which the server's script writes while the test's thread may read it.
  std::mutex mutex;
  std::string head;
  // Declared last, so it is destroyed first: the script reaches mutex and head through this, and
  // they must outlive the server that runs it.
  std::unique_ptr<TlsServer> server;

  RecordingServer(const dev_service::IssuedCertificate& cert, bool tls, std::string reply = ok_reply) {
    // The reply is captured by value, because the constructor's parameter is gone by the time a
    // client connects. Capturing this ties the server to this instance.
    server = std::make_unique<TlsServer>(cert, TlsServer::Options{TlsServer::Mode::script,
                                                                  [this, reply](TlsServer::Peer& peer) {
                                                                    std::string got =
                                                                        peer.read_until("\r\n\r\n");
                                                                    {
                                                                      // The lock covers only the assignment and is not
                                                                      // held while reading from or writing to the peer.
                                                                      std::lock_guard lock(mutex);
                                                                      head = got;
                                                                    }
                                                                    // Written after the head has been stored, so a test
                                                                    // that has received its reply is certain to find the
                                                                    // head in place.
                                                                    peer.write(reply);
                                                                  },
                                                                  tls});
  }
  std::string request_head() {
    std::lock_guard lock(mutex);
    return head;
  }
  int port() const { return server->port(); }
};

class HttpClientTest : public test::ProxiedTest {
 protected:
  // Trusts the suite's own certificate authority, so a server with the good certificate verifies
  // and one with the untrusted certificate does not.
  static HttpOptions options(std::optional<ProxySettings> proxy = std::nullopt) {
    return HttpOptions{std::move(proxy), certs_->trust()};
  }
  static ProxySettings proxy(ProxyKind kind, int port, std::optional<std::string> user = std::nullopt,
                             std::optional<std::string> password = std::nullopt) {
    ProxySettings s;
    s.type = kind;
    s.host = "127.0.0.1";
    s.port = port;
    s.rdns = true;
    s.username = std::move(user);
    s.password = std::move(password);
    return s;
  }
};

TEST_F(HttpClientTest, GetSendsHeadersAndReturnsTheReply) {
  RecordingServer server(certs_->good, true);
  auto response =
      http_get("https://127.0.0.1:" + std::to_string(server.port()) + "/client/discover?version=1.0&x=a%20b",
               {{"X-Request-Id", "abc"}, {"Accept", "application/json"}}, 5, options());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK");
  EXPECT_EQ(response.body, "{\"client\": [1]}");
  // The lookup ignores case: the server sent "Content-Type". An absent header gives nullopt, which
  // can be told from a header with an empty value.
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("X-Absent"), std::nullopt);
  std::string head = server.request_head();
  // The query must arrive just as it was given: "%20" is neither decoded to a space nor encoded
  // again to "%2520".
  EXPECT_EQ(head.rfind("GET /client/discover?version=1.0&x=a%20b HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("X-Request-Id: abc\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept: application/json\r\n"), std::string::npos) << head;
  // The port belongs in the Host header because it is not the default port of the scheme.
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos)
      << head;
}

TEST_F(HttpClientTest, AnyStatusIsReturnedAndNoRedirectFollowed) {
  for (const std::string& reply :
       {std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops"),
        std::string("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"),
        // No length: the body runs to the end of the stream.
        std::string("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nmissing")}) {
    SCOPED_TRACE(reply);
    RecordingServer server(certs_->good, true, reply);
    auto response = http_get("https://localhost:" + std::to_string(server.port()) + "/", {}, 5, options());
    // "HTTP/1.1 " takes nine characters, so the three from offset 9 are the status: "HTTP/1.1 302
    // Found" gives 302.
    EXPECT_EQ(response.status, std::stoi(reply.substr(9, 3)));
    // The expected body is what follows the blank line, with 4 for the length of "\r\n\r\n". For
    // the redirect that is nothing, and a client that went on to /elsewhere would not return
    // status 302.
    EXPECT_EQ(response.body, reply.substr(reply.find("\r\n\r\n") + 4));
  }
}

TEST_F(HttpClientTest, GetWorksDirectAndThroughEveryProxyKind) {
  struct Case {
    const char* name;
    bool tls;
    // A function and not a finished value: it is called only after the skip check, so a proxy that
    // is not available is never asked for its port.
    std::function<std::optional<ProxySettings>()> proxy;
    // Points to the reason for skipping, where an empty text means that the case runs. The direct
    // cases need no proxy and point to the empty text declared below.
    const std::string* skip;
    const char* expect_target;  // how the request line names the resource
  };
  static const std::string none;
  const Case cases[] = {
      {"direct https", true, [] { return std::nullopt; }, &none, "/path"},
      {"direct http", false, [] { return std::nullopt; }, &none, "/path"},
      {"SOCKS4", true, [] { return proxy(ProxyKind::socks4, dante_->port()); }, &dante_->skip_reason(),
       "/path"},
      {"SOCKS5", true, [] { return proxy(ProxyKind::socks5, dante_->port()); }, &dante_->skip_reason(),
       "/path"},
      {"SOCKS5 user/password", true,
       [] {
         return proxy(ProxyKind::socks5, dante_user_->port(), dante_user_->username(),
                      dante_user_->password());
       },
       &dante_user_->skip_reason(), "/path"},
      {"HTTP CONNECT", true, [] { return proxy(ProxyKind::http, tinyproxy_->port()); },
       &tinyproxy_->skip_reason(), "/path"},
      {"HTTP CONNECT with Basic auth", true,
       [] { return proxy(ProxyKind::http, tinyproxy_auth_->port(), "kvuser", kProxyPassword); },
       &tinyproxy_auth_->skip_reason(), "/path"},
      {"HTTP forwarding plain http", false, [] { return proxy(ProxyKind::http, tinyproxy_->port()); },
       &tinyproxy_->skip_reason(), "/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes over this one case only; GTEST_SKIP would end the whole test and lose the cases after
    // it.
    if (!c.skip->empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << *c.skip << "\n";
      continue;
    }
    RecordingServer server(certs_->good, c.tls);
    std::string url =
        std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/path";
    auto response = http_get(url, {{"X-Test", "1"}}, 5, options(c.proxy()));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"client\": [1]}");
    std::string head = server.request_head();
    // The server sees the plain path in all cases, including the one where the proxy forwards a
    // plain http request and does not open a tunnel.
    EXPECT_EQ(head.rfind(std::string("GET ") + c.expect_target + " HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("X-Test: 1\r\n"), std::string::npos) << head;
    // The proxy's password is meant for the proxy alone and must not travel on to the server.
    EXPECT_EQ(head.find(kProxyPassword), std::string::npos) << head;
  }
}

// Each case sets up one way to fail and states the kind and the part of the message it must give.
// The kind tells where the request broke: a refused connection is a connection error at the target
// but a proxy error at the proxy.
TEST_F(HttpClientTest, FailuresAreToldApart) {
  TlsServer silent_after_handshake(certs_->good, [](TlsServer::Peer& peer) { peer.wait_for_end(); });
  TlsServer silent(certs_->good, TlsServer::Mode::silent);
  TlsServer untrusted(certs_->untrusted, TlsServer::Mode::echo);
  TlsServer wrong_name(certs_->wrong_name, TlsServer::Mode::echo);
  TlsServer garbage(certs_->good, TlsServer::http_response("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
  // Promises 100 bytes, sends five and closes, so the client must report a broken connection and
  // not return the short body.
  TlsServer cut(certs_->good,
                TlsServer::http_response("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"));
  // The proxy's reply head is 39 bytes long. At 0.15 s a byte it takes nearly 6 s, against a
  // time-out of 1 s, so a time-out that started again with every byte received would never fire.
  // The final false turns TLS off for this server.
  TlsServer trickling_proxy(
      certs_->good,
      TlsServer::Options{TlsServer::Mode::script,
                         test::http_proxy_answering("HTTP/1.1 200 Connection established\r\n\r\n", 0.15),
                         false});
  TlsServer big(certs_->good, TlsServer::http_response("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" +
                                                       std::string(100, 'x')));
  const test::RefusedPort refused;
  // Also used as the target in the two cases that fail at the proxy: the request ends there, so
  // nothing has to listen at the target.
  const int closed_port = refused.port();
  auto https = [](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; };
  HttpOptions small_limit = options();
  // One byte less than the 100 that the big server sends, which puts the reply just over the
  // limit.
  small_limit.body_limit = 99;

  struct Case {
    const char* name;
    std::string url;
    HttpOptions options;
    double timeout;
    HttpError::Kind kind;
    std::string text_part;
  };
  const Case cases[] = {
      {"accepts and never answers", https(silent_after_handshake.port()), options(), 0.5,
       HttpError::Kind::timeout, "timed out after 0.5s"},
      {"silent in the hand-shake", https(silent.port()), options(), 0.5, HttpError::Kind::timeout,
       "timed out"},
      {"unknown CA", https(untrusted.port()), options(), 5, HttpError::Kind::tls,
       "certificate verify failed: unable to get local issuer certificate"},
      {"wrong host", https(wrong_name.port()), options(), 5, HttpError::Kind::tls, "IP address mismatch"},
      {"refused", https(closed_port), options(), 5, HttpError::Kind::connection, "Connection refused"},
      {"unresolvable", "https://no-such-host.invalid/", options(), 5, HttpError::Kind::connection,
       "Failed to resolve no-such-host.invalid"},
      {"absent proxy", https(closed_port),
       options(proxy(ProxyKind::socks5, closed_port, "u", "proxy-pass-hidden")), 5, HttpError::Kind::proxy,
       "Error connecting to SOCKS5 proxy"},
      // Each byte in time, the whole reply head far too late.
      {"trickling proxy", https(closed_port), options(proxy(ProxyKind::http, trickling_proxy.port())), 1,
       HttpError::Kind::timeout, "timed out after 1s"},
      {"body over the limit", https(big.port()), small_limit, 5, HttpError::Kind::other,
       "body limit exceeded"},
      {"not HTTP", https(garbage.port()), options(), 5, HttpError::Kind::other, "invalid HTTP response"},
      {"cut short", https(cut.port()), options(), 5, HttpError::Kind::connection, "Connection aborted"},
      {"no scheme", "127.0.0.1/discover", options(), 5, HttpError::Kind::invalid_url, "no scheme"},
      {"ftp", "ftp://127.0.0.1/", options(), 5, HttpError::Kind::invalid_url, "unsupported scheme"},
      {"bad port", "https://127.0.0.1:99999/", options(), 5, HttpError::Kind::invalid_url, "bad port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Many cases have a time-out of 5 s but must end within the 4 s checked below, so they have to
    // fail through their own error and not by running into the time-out.
    auto start = std::chrono::steady_clock::now();
    try {
      http_get(c.url, {}, c.timeout, c.options);
      ADD_FAILURE() << "request succeeded";
    } catch (const HttpError& error) {
      // Compared as text so that a mismatch prints the names of the kinds.
      EXPECT_EQ(to_string(error.kind()), std::string(to_string(c.kind))) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.text_part), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("proxy-pass-hidden"), std::string::npos) << error.what();
    }
    // The time-out bounds the whole request (a loose guard against a hang, not a speed check).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

TEST_F(HttpClientTest, ProxyRefusalIsAProxyError) {
  if (!tinyproxy_auth_->skip_reason().empty()) GTEST_SKIP() << tinyproxy_auth_->skip_reason();
  // The target works and has a certificate that verifies, so the wrong proxy password is the only
  // reason for the request to fail.
  RecordingServer server(certs_->good, true);
  try {
    http_get("https://127.0.0.1:" + std::to_string(server.port()) + "/", {}, 5,
             options(proxy(ProxyKind::http, tinyproxy_auth_->port(), "kvuser", "wrong-http-pass")));
    FAIL() << "the proxy let us through";
  } catch (const HttpError& error) {
    // Without a kind of its own, a refusal by the proxy could be taken for a fault of the server
    // behind it. The message must say who refused without repeating the password.
    EXPECT_EQ(error.kind(), HttpError::Kind::proxy);
    EXPECT_NE(std::string(error.what()).find("refused the connection"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("wrong-http-pass"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace korvalith::net
