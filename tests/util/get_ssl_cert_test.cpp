/*
 * Tests get_ssl_cert() against a local DevService: the text fetched from either of its ports must
 * equal the server's certificate file, and connection and name lookup failures must raise their
 * own error types.
 */
#include "korvalith/util/get_ssl_cert.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dev_service/dev_service.hpp"
#include "korvalith/util/errors.hpp"
#include "support/refused_port.hpp"

namespace {

TEST(GetSslCert, GivesThePresentedCertificateWithoutCheckingIt) {
  korvalith::dev_service::DevService service;
  service.start();
  std::ifstream in(service.server_cert_file());
  std::stringstream expected;
  expected << in.rdbuf();
  // Neither server's certificate is trusted here; it is fetched all the same.
  EXPECT_EQ(korvalith::util::get_ssl_cert("127.0.0.1:" + std::to_string(service.http_port())), expected.str());
  EXPECT_EQ(korvalith::util::get_ssl_cert("localhost:" + std::to_string(service.connection_port())), expected.str());
}

TEST(GetSslCert, FailuresRaise) {
  // Held in a local so that it lives until the connection attempt is over.
  const korvalith::test::RefusedPort closed;
  EXPECT_THROW(korvalith::util::get_ssl_cert("127.0.0.1:" + std::to_string(closed.port())), korvalith::OsError);
  // The .invalid domain is reserved and never resolves, so the lookup itself fails.
  EXPECT_THROW(korvalith::util::get_ssl_cert("no-such-host.invalid:443"), korvalith::NameResolutionError);
}

}  // namespace
