/*
 * Checks that get_ssl_cert returns exactly the text of the certificate file a server was started
 * with, even where verification would fail, that each kind of failure throws its own exception
 * type, and that a configured proxy carries the connection. The certificates are shared by a
 * suite, while each test starts the servers it needs.
 */
#include "korvalith/net/get_ssl_cert.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "korvalith/net/errors.hpp"
#include "korvalith/util/errors.hpp"
#include "korvalith/util/host_port.hpp"
#include "net/net_fixture.hpp"
#include "net/proxied_fixture.hpp"
#include "support/refused_port.hpp"
#include "support/tls_server.hpp"

namespace korvalith::net {
namespace {

using test::TlsServer;

// Reads the whole file; one that cannot be opened gives an empty string, not an error.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GoogleTest makes a new fixture object for each test, so the certificates are held in a static
// member, created before the first test of the suite and deleted after the last.
class GetSslCert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new test::Certificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static test::Certificates* certs_;
};
test::Certificates* GetSslCert::certs_ = nullptr;

// It is called after a failed TLS session, so a certificate that would not verify is the one that
// must come back: an unknown authority, a name the certificate does not carry.
TEST_F(GetSslCert, GivesThePresentedCertificateWithoutCheckingIt) {
  struct Case {
    const char* name;
    // A pointer to member lets the table name a certificate; it is applied to certs_ with ->* in
    // the loop.
    dev_service::IssuedCertificate test::Certificates::*certificate;
    const char* host;
  };
  const Case cases[] = {
      {"unknown CA, by IP", &test::Certificates::untrusted, "127.0.0.1"},
      {"wrong name, by name", &test::Certificates::wrong_name, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& certificate = certs_->*c.certificate;
    TlsServer server(certificate, TlsServer::Mode::echo);
    EXPECT_EQ(get_ssl_cert(std::string(c.host) + ":" + std::to_string(server.port())),
              file_text(certificate.cert_file));
  }
}

TEST_F(GetSslCert, FailuresRaiseTheirOwnErrors) {
  const test::RefusedPort closed;
  EXPECT_THROW(get_ssl_cert("127.0.0.1:" + std::to_string(closed.port())), OsError);
  // The .invalid domain is reserved and never resolves.
  EXPECT_THROW(get_ssl_cert("no-such-host.invalid:443"), NameResolutionError);
  EXPECT_THROW(get_ssl_cert("[::1:443"), HostPortError);
  // Service names are not looked up: the port must be a number.
  EXPECT_THROW(get_ssl_cert("127.0.0.1:https"), HostPortError);
  // The TCP connection succeeds here and only the hand-shake breaks, so the error must be a
  // TlsError and not the OsError of a refused port.
  TlsServer hangs_up(certs_->good, TlsServer::Mode::close_in_handshake);
  EXPECT_THROW(get_ssl_cert("127.0.0.1:" + std::to_string(hangs_up.port())), TlsError);
}

// After a failed session through a proxy the certificate is fetched through it too, never around
// it: each real proxy kind sees the connection to the server.
class GetSslCertThroughAProxy : public test::ProxiedTest {};

TEST_F(GetSslCertThroughAProxy, GoesTheConfiguredRoad) {
  if (!dante_->skip_reason().empty()) GTEST_SKIP() << dante_->skip_reason();
  if (!tinyproxy_->skip_reason().empty()) GTEST_SKIP() << tinyproxy_->skip_reason();
  TlsServer server(certs_->untrusted, TlsServer::Mode::echo);
  const std::string expected = file_text(certs_->untrusted.cert_file);
  for (const ProxyKind kind : {ProxyKind::socks4, ProxyKind::socks5, ProxyKind::http}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ProxySettings proxy;
    proxy.type = kind;
    proxy.host = "127.0.0.1";
    proxy.port = kind == ProxyKind::http ? tinyproxy_->port() : dante_->port();
    // The server keeps its port through the loop, so the counts add up from kind to kind. Each
    // pass therefore compares with the count just before its own fetch: one more at the proxy in
    // use, none at the other.
    const int through_dante = dante_->connections_to(server.port());
    const int through_tinyproxy = tinyproxy_->requests_to(server.port());
    EXPECT_EQ(get_ssl_cert("127.0.0.1:" + std::to_string(server.port()), proxy), expected);
    EXPECT_EQ(dante_->connections_to(server.port()), through_dante + (kind == ProxyKind::http ? 0 : 1));
    EXPECT_EQ(tinyproxy_->requests_to(server.port()), through_tinyproxy + (kind == ProxyKind::http ? 1 : 0));
  }
}

}  // namespace
}  // namespace korvalith::net
