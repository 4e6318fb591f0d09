// The proxy step of the connector against real Dante and tinyproxy, and against scripted
// proxies for replies a real one seldom gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <mutex>

#include "korvalith/net/connector.hpp"
#include "korvalith/net/errors.hpp"
#include "korvalith/net/proxy.hpp"
#include "korvalith/util/errors.hpp"
#include "net/net_fixture.hpp"
#include "net/proxied_fixture.hpp"
#include "support/refused_port.hpp"
#include "support/tls_server.hpp"

namespace korvalith::net {
namespace {

using test::bytes_of;
using test::Certificates;
using test::read_n;
using test::TlsServer;

// A proxy of `kind` on this machine's loopback `port`.
ProxySettings loopback_proxy(ProxyKind kind, int port) {
  ProxySettings settings;
  settings.type = kind;
  settings.host = "127.0.0.1";
  settings.port = port;
  return settings;
}

class ProxyTest : public test::ProxiedTest {
 protected:
  static ProxySettings socks(ProxyKind kind, const test::DanteProxy& dante) {
    ProxySettings s;
    s.type = kind;
    s.host = "127.0.0.1";
    s.port = dante.port();
    s.rdns = true;
    if (!dante.username().empty()) {
      s.username = dante.username();
      s.password = dante.password();
    }
    return s;
  }
  static ProxySettings http(const test::TinyProxy& proxy, std::optional<std::string> user = std::nullopt,
                            std::optional<std::string> password = std::nullopt) {
    ProxySettings s;
    s.type = ProxyKind::http;
    s.host = "127.0.0.1";
    s.port = proxy.port();
    s.username = std::move(user);
    s.password = std::move(password);
    return s;
  }
};

#define SKIP_UNLESS_RUNNING(proxy) \
  if (!(proxy).skip_reason().empty()) GTEST_SKIP() << (proxy).skip_reason()

std::shared_ptr<TlsSocket> through(const ProxySettings& proxy, const std::string& host, int port,
                                   const TrustSettings& trust,
                                   std::optional<ProxyBoundAddress>* bound = nullptr) {
  TcpSocket socket;
  socket.set_proxy(proxy);
  socket.set_nodelay(true);
  socket.set_timeout(5);
  socket.connect(host, port);
  if (bound) *bound = socket.proxy_bound_address();
  return TlsSocket::wrap(std::move(socket), host, trust);
}

// Each proxy kind carries a TLS session end to end, by address and by name.
TEST_F(ProxyTest, EveryKindCarriesTlsToTheServer) {
  struct Case {
    const char* name;
    std::function<ProxySettings()> settings;
    const std::string* skip;
    const char* host;
  };
  const Case cases[] = {
      {"SOCKS4", [] { return socks(ProxyKind::socks4, *dante_); }, &dante_->skip_reason(), "127.0.0.1"},
      // Dante does not take SOCKS4a, so the name is resolved here (the 4a request is checked
      // byte for byte below).
      {"SOCKS4 by name, resolved here",
       [] {
         auto s = socks(ProxyKind::socks4, *dante_);
         s.rdns = false;
         return s;
       },
       &dante_->skip_reason(), "localhost"},
      {"SOCKS5", [] { return socks(ProxyKind::socks5, *dante_); }, &dante_->skip_reason(), "127.0.0.1"},
      {"SOCKS5 by name", [] { return socks(ProxyKind::socks5, *dante_); }, &dante_->skip_reason(),
       "localhost"},
      {"SOCKS5 user/password", [] { return socks(ProxyKind::socks5, *dante_user_); },
       &dante_user_->skip_reason(), "127.0.0.1"},
      {"HTTP CONNECT", [] { return http(*tinyproxy_); }, &tinyproxy_->skip_reason(), "127.0.0.1"},
      {"HTTP CONNECT with Basic auth", [] { return http(*tinyproxy_auth_, "kvuser", kProxyPassword); },
       &tinyproxy_auth_->skip_reason(), "localhost"},
  };
  TlsServer server(certs_->good, TlsServer::Mode::echo);
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.skip->empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << *c.skip << "\n";
      continue;
    }
    std::optional<ProxyBoundAddress> bound;
    auto socket = through(c.settings(), c.host, server.port(), certs_->trust(), &bound);
    socket->send_all(bytes_of("through the proxy"));
    EXPECT_EQ(read_n(*socket, 17), "through the proxy");
    ASSERT_TRUE(bound.has_value());
    if (c.settings().type == ProxyKind::http) {
      EXPECT_EQ(*bound, (ProxyBoundAddress{"0.0.0.0", true, 0}));
    } else {
      EXPECT_FALSE(bound->host.empty());
      EXPECT_FALSE(bound->host_is_bytes);
    }
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "no proxy could be started";
}

// What a proxy that says no gives: its own text, never the password, with the right kind.
TEST_F(ProxyTest, RefusalsCarryTheProxysOwnText) {
  const test::RefusedPort refused_target;
  const test::RefusedPort refused_proxy;
  const int closed_port = refused_target.port();
  const int no_proxy_port = refused_proxy.port();
  struct Case {
    const char* name;
    std::function<ProxySettings()> settings;
    const std::string* skip;
    ProxyError::Kind kind;
    std::string text_start;  // filled below once ports are known
    const char* text_part;
  };
  auto dante_name = [] { return "SOCKS5 proxy 127.0.0.1:" + std::to_string(dante_->port()); };
  std::vector<Case> cases = {
      {"SOCKS5 to a closed port", [] { return socks(ProxyKind::socks5, *dante_); }, &dante_->skip_reason(),
       ProxyError::Kind::refused,
       dante_name() + " refused the connection to 127.0.0.1:" + std::to_string(closed_port), ""},
      {"SOCKS4 to a closed port", [] { return socks(ProxyKind::socks4, *dante_); }, &dante_->skip_reason(),
       ProxyError::Kind::refused,
       "SOCKS4 proxy 127.0.0.1:" + std::to_string(dante_->port()) + " refused the connection to 127.0.0.1:" +
           std::to_string(closed_port) + ": 0x5B: Request rejected or failed",
       ""},
      {"SOCKS5 wrong password",
       [] {
         auto s = socks(ProxyKind::socks5, *dante_user_);
         s.password = "definitely-wrong-pass";
         return s;
       },
       &dante_user_->skip_reason(), ProxyError::Kind::authentication,
       "SOCKS5 proxy 127.0.0.1:" + std::to_string(dante_user_->port()) + " authentication failed for user ",
       ""},
      {"SOCKS5 without the user it wants",
       [] {
         auto s = socks(ProxyKind::socks5, *dante_user_);
         s.username.reset();
         s.password.reset();
         return s;
       },
       &dante_user_->skip_reason(), ProxyError::Kind::authentication,
       "SOCKS5 proxy 127.0.0.1:" + std::to_string(dante_user_->port()) +
           " rejected all offered authentication methods",
       ""},
      {"HTTP to a closed port", [] { return http(*tinyproxy_); }, &tinyproxy_->skip_reason(),
       ProxyError::Kind::refused,
       "HTTP proxy 127.0.0.1:" + std::to_string(tinyproxy_->port()) +
           " refused the connection to 127.0.0.1:" + std::to_string(closed_port) + ": ",
       ""},
      {"HTTP wrong password", [] { return http(*tinyproxy_auth_, "kvuser", "definitely-wrong-pass"); },
       &tinyproxy_auth_->skip_reason(), ProxyError::Kind::authentication,
       "HTTP proxy 127.0.0.1:" + std::to_string(tinyproxy_auth_->port()) + " refused the connection to ",
       "Unauthorized"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.skip->empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << *c.skip << "\n";
      continue;
    }
    ProxySettings settings = c.settings();
    // The wrong-password cases target the TLS server's port; it is never reached.
    try {
      TcpSocket socket;
      socket.set_proxy(settings);
      socket.set_timeout(5);
      socket.connect("127.0.0.1", closed_port);
      ADD_FAILURE() << "the proxy let us through";
    } catch (const ProxyError& error) {
      std::string text = error.what();
      EXPECT_EQ(error.kind(), c.kind) << text;
      EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
      EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
      if (settings.password) {
        EXPECT_EQ(text.find(*settings.password), std::string::npos) << text;
      }
      EXPECT_FALSE(error.socket_error());
    }
  }

  // A proxy that is not there: the connect error underneath is kept.
  ProxySettings absent;
  absent.type = ProxyKind::socks5;
  absent.host = "127.0.0.1";
  absent.port = no_proxy_port;
  absent.username = "someone";
  absent.password = "never-shown-pass";
  try {
    TcpSocket socket;
    socket.set_proxy(absent);
    socket.set_timeout(2);
    socket.connect("127.0.0.1", 443);
    FAIL() << "connected through an absent proxy";
  } catch (const ProxyError& error) {
    EXPECT_EQ(error.kind(), ProxyError::Kind::connection);
    EXPECT_EQ(std::string(error.what()),
              "Error connecting to SOCKS5 proxy 127.0.0.1:" + std::to_string(no_proxy_port) +
                  ": [Errno 111] Connection refused");
    ASSERT_TRUE(error.socket_error());
    try {
      std::rethrow_exception(error.socket_error());
    } catch (const OsError& underneath) {
      EXPECT_EQ(underneath.error_number(), ECONNREFUSED);
    }
  }
}

// Scripted proxies: each answers the first request with fixed bytes.
TEST_F(ProxyTest, ScriptedRepliesAreCheckedStrictly) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    ProxyKind kind;
    Bytes reply;  // after the SOCKS5 method choice "05 00" where the kind is SOCKS5
    std::optional<ProxyBoundAddress> bound;  // success
    std::optional<ProxyError::Kind> failure;
    const char* text_part;
  };
  const Case cases[] = {
      {"SOCKS5 bound name as raw bytes",
       ProxyKind::socks5,
       {0x05, 0x00, 0x00, 0x03, 0x02, 0xff, 0xfe, 0x01, 0xbb},
       ProxyBoundAddress{"\xff\xfe", true, 443},
       {},
       ""},
      {"SOCKS5 bound IPv6",
       ProxyKind::socks5,
       {0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50},
       ProxyBoundAddress{"::1", false, 80},
       {},
       ""},
      {"SOCKS5 host unreachable",
       ProxyKind::socks5,
       {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       {},
       ProxyError::Kind::refused,
       "0x04: Host unreachable"},
      {"SOCKS5 wrong version",
       ProxyKind::socks5,
       {0x04, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       {},
       ProxyError::Kind::protocol,
       "invalid reply"},
      {"SOCKS5 bad address type",
       ProxyKind::socks5,
       {0x05, 0x00, 0x00, 0x09},
       {},
       ProxyError::Kind::protocol,
       "invalid address type"},
      {"SOCKS5 cut short",
       ProxyKind::socks5,
       {0x05, 0x00},
       {},
       ProxyError::Kind::protocol,
       "closed the connection unexpectedly"},
      {"SOCKS4 granted",
       ProxyKind::socks4,
       {0x00, 0x5A, 0x1f, 0x90, 10, 0, 0, 7},
       ProxyBoundAddress{"10.0.0.7", false, 8080},
       {},
       ""},
      {"SOCKS4 identd",
       ProxyKind::socks4,
       {0x00, 0x5C, 0, 0, 0, 0, 0, 0},
       {},
       ProxyError::Kind::refused,
       "0x5C"},
      {"HTTP 200", ProxyKind::http, Bytes{}, ProxyBoundAddress{"0.0.0.0", true, 0}, {}, ""},
      {"HTTP 502", ProxyKind::http, Bytes{}, {}, ProxyError::Kind::refused, "502 Bad Gateway"},
      {"HTTP garbage", ProxyKind::http, Bytes{}, {}, ProxyError::Kind::protocol, "invalid reply: SSH-2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = c.reply;
    std::string name = c.name;
    if (c.kind == ProxyKind::http) {
      std::string head = name == "HTTP 200"   ? "HTTP/1.1 200 Connection established\r\n\r\n"
                         : name == "HTTP 502" ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                              : "SSH-2.0-OpenSSH\r\n\r\n";
      reply.assign(head.begin(), head.end());
    }
    const ProxyKind kind = c.kind;
    TlsServer proxy(certs_->good, TlsServer::Options{TlsServer::Mode::script,
                                                     [reply, kind](TlsServer::Peer& peer) {
                                                       if (kind == ProxyKind::socks5) {
                                                         peer.read_exact(3);  // greeting
                                                         peer.write(std::string("\x05\x00", 2));
                                                         peer.read_exact(10);  // request by IPv4
                                                       } else if (kind == ProxyKind::socks4) {
                                                         peer.read_exact(9);
                                                       } else {
                                                         peer.read_until("\r\n\r\n");
                                                       }
                                                       peer.write(reply);
                                                     },
                                                     false});
    ProxySettings settings = loopback_proxy(c.kind, proxy.port());
    TcpSocket socket;
    socket.set_proxy(settings);
    socket.set_timeout(3);
    try {
      socket.connect("127.0.0.1", 443);
      if (c.failure) ADD_FAILURE() << "accepted";
      ASSERT_TRUE(socket.proxy_bound_address().has_value());
      EXPECT_EQ(*socket.proxy_bound_address(), *c.bound);
    } catch (const ProxyError& error) {
      ASSERT_TRUE(c.failure) << error.what();
      EXPECT_EQ(error.kind(), *c.failure) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.text_part), std::string::npos) << error.what();
    }
  }
}

TEST_F(ProxyTest, SilentProxyTimesOutAsAProxyError) {
  TlsServer proxy(certs_->good, TlsServer::Options{TlsServer::Mode::silent, {}, false});
  ProxySettings settings = loopback_proxy(ProxyKind::socks5, proxy.port());
  TcpSocket socket;
  socket.set_proxy(settings);
  socket.set_timeout(0.3);
  try {
    socket.connect("127.0.0.1", 443);
    FAIL() << "connected";
  } catch (const ProxyError& error) {
    EXPECT_EQ(error.kind(), ProxyError::Kind::socket);
    EXPECT_EQ(std::string(error.what()), "Socket error talking to SOCKS5 proxy 127.0.0.1:" +
                                             std::to_string(proxy.port()) + ": timed out");
    ASSERT_TRUE(error.socket_error());
    EXPECT_THROW(std::rethrow_exception(error.socket_error()), TimeoutError);
  }
}

// The tunnel opens only on a well-formed "HTTP/1.x 200" status line; anything else is the
// proxy's own text in a ProxyError.
TEST_F(ProxyTest, HttpConnectOpensOnlyOnAWellFormed200) {
  struct Case {
    const char* status_line;
    std::optional<ProxyError::Kind> failure;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established", std::nullopt},
      {"HTTP/1.0 200 OK", std::nullopt},
      {"HTTP/1.1 200", std::nullopt},
      {"HTTP/1.1 2001 Not a status", ProxyError::Kind::protocol},
      {"HTTP/1.1 200abc", ProxyError::Kind::protocol},
      {"HTTP/1.1 20 OK", ProxyError::Kind::protocol},
      {"HTTP/1.1  200 OK", ProxyError::Kind::protocol},
      {"HTTP/2 200 OK", ProxyError::Kind::protocol},
      {"HTTP/1.x 200 OK", ProxyError::Kind::protocol},
      {"HTTP/1.1 403 Forbidden", ProxyError::Kind::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    TlsServer proxy(
        certs_->good,
        TlsServer::Options{TlsServer::Mode::script,
                           test::http_proxy_answering(std::string(c.status_line) + "\r\n\r\n"), false});
    ProxySettings settings = loopback_proxy(ProxyKind::http, proxy.port());
    TcpSocket socket;
    socket.set_proxy(settings);
    socket.set_timeout(3);
    try {
      socket.connect("127.0.0.1", 443);
      EXPECT_FALSE(c.failure) << "the tunnel opened";
    } catch (const ProxyError& error) {
      ASSERT_TRUE(c.failure) << error.what();
      EXPECT_EQ(error.kind(), *c.failure) << error.what();
      const std::string own_text =
          std::string(c.status_line).substr(c.failure == ProxyError::Kind::refused ? 9 : 0);
      EXPECT_NE(std::string(error.what()).find(own_text), std::string::npos) << error.what();
    }
  }
}

// A proxy that answers a byte now and then cannot stretch the connect: reaching it and the whole
// negotiation share the one time-out, whatever each wait takes.
TEST_F(ProxyTest, TricklingProxyGetsOneTimeOutForTheWholeNegotiation) {
  struct Case {
    const char* name;
    ProxyKind kind;
    TlsServer::Script script;
  };
  const Case cases[] = {
      {"HTTP CONNECT", ProxyKind::http,
       test::http_proxy_answering("HTTP/1.1 200 Connection established\r\n\r\n", 0.15)},
      {"SOCKS5", ProxyKind::socks5,
       [](TlsServer::Peer& peer) {
         peer.read_exact(3);  // greeting
         test::trickle(peer, std::string("\x05\x00", 2), 0.3);
         peer.read_exact(10);  // request by IPv4
         test::trickle(peer, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10), 0.3);
         peer.wait_for_end(5);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer proxy(certs_->good, TlsServer::Options{TlsServer::Mode::script, c.script, false});
    ProxySettings settings = loopback_proxy(c.kind, proxy.port());
    TcpSocket socket;
    socket.set_proxy(settings);
    socket.set_timeout(1);
    try {
      socket.connect("127.0.0.1", 443);
      ADD_FAILURE() << "a negotiation of several seconds was accepted with a 1 s time-out";
    } catch (const ProxyError& error) {
      EXPECT_EQ(error.kind(), ProxyError::Kind::socket) << error.what();
      ASSERT_TRUE(error.socket_error()) << error.what();
      EXPECT_THROW(std::rethrow_exception(error.socket_error()), TimeoutError);
    }
  }
}

// SOCKS4 carries an IPv4 address: with the settings of a proxy record the name is resolved here
// and the request holds no name (Dante refuses the 4a form).
TEST_F(ProxyTest, Socks4ProxyRecordResolvesTheNameHere) {
  std::string seen;
  std::mutex mutex;
  TlsServer proxy(certs_->good,
                  TlsServer::Options{TlsServer::Mode::script,
                                     [&](TlsServer::Peer& peer) {
                                       auto got = peer.read_exact(9);
                                       {
                                         std::lock_guard lock(mutex);
                                         seen.assign(got.begin(), got.end());
                                       }
                                       peer.write(std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));
                                       peer.wait_for_end(5);
                                     },
                                     false});
  const ProxySettings settings =
      world::Proxy{"socks4", "127.0.0.1", std::to_string(proxy.port()), std::nullopt}.socks();
  TcpSocket socket;
  socket.set_proxy(settings);
  socket.set_timeout(3);
  socket.connect("localhost", 8443);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, std::string("\x04\x01\x20\xfb\x7f\x00\x00\x01\x00", 9));
}

// Through the proxy, the password is sent as RFC 1929 and as Basic auth wants, byte for byte.
TEST_F(ProxyTest, CredentialsGoOnTheWireAsTheProtocolsSay) {
  for (ProxyKind kind : {ProxyKind::socks5, ProxyKind::http}) {
    SCOPED_TRACE(to_string(kind));
    std::string seen;
    std::mutex mutex;
    TlsServer proxy(certs_->good,
                    TlsServer::Options{
                        TlsServer::Mode::script,
                        [&, kind](TlsServer::Peer& peer) {
                          std::string got;
                          if (kind == ProxyKind::socks5) {
                            auto greeting = peer.read_exact(4);
                            peer.write(std::string("\x05\x02", 2));
                            auto auth = peer.read_exact(2 + 4 + 1 + 6);
                            got.assign(greeting.begin(), greeting.end());
                            got.append(auth.begin(), auth.end());
                          } else {
                            got = peer.read_until("\r\n\r\n");
                          }
                          {
                            std::lock_guard lock(mutex);
                            seen = got;
                          }
                          peer.write(kind == ProxyKind::socks5
                                         ? std::string("\x01\x01", 2)  // refused
                                         : std::string("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"));
                        },
                        false});
    ProxySettings settings = loopback_proxy(kind, proxy.port());
    settings.username = "user";
    settings.password = "pa:ss!";
    TcpSocket socket;
    socket.set_proxy(settings);
    socket.set_timeout(3);
    EXPECT_THROW(socket.connect("example.test", 8443), ProxyError);
    std::lock_guard lock(mutex);
    if (kind == ProxyKind::socks5) {
      EXPECT_EQ(seen, std::string("\x05\x02\x00\x02\x01\x04user\x06pa:ss!", 4 + 2 + 4 + 1 + 6));
    } else {
      EXPECT_EQ(seen,
                "CONNECT example.test:8443 HTTP/1.1\r\nHost: example.test:8443\r\n"
                "Proxy-Authorization: Basic dXNlcjpwYTpzcyE=\r\n\r\n");
    }
  }
}

TEST_F(ProxyTest, Socks4aSendsTheNameForTheProxyToResolve) {
  std::string seen;
  std::mutex mutex;
  TlsServer proxy(certs_->good,
                  TlsServer::Options{TlsServer::Mode::script,
                                     [&](TlsServer::Peer& peer) {
                                       std::string got = peer.read_until(std::string("test\0", 5));
                                       {
                                         std::lock_guard lock(mutex);
                                         seen = got;
                                       }
                                       peer.write(std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));
                                     },
                                     false});
  ProxySettings settings = loopback_proxy(ProxyKind::socks4, proxy.port());
  settings.username = "me";
  TcpSocket socket;
  socket.set_proxy(settings);
  socket.set_timeout(3);
  socket.connect("printer.example.test", 8443);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, std::string("\x04\x01\x20\xfb\x00\x00\x00\x01me\0printer.example.test\0", 8 + 3 + 21));
  EXPECT_EQ(*socket.proxy_bound_address(), (ProxyBoundAddress{"0.0.0.0", false, 0}));
}

}  // namespace
}  // namespace korvalith::net
