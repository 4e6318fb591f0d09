/*
 * Issues a certificate from a temporary authority and checks it with OpenSSL itself: first the
 * chain to the CA file, then the names it carries.
 */
#include "dev_service/certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

X509* load(const std::filesystem::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

TEST(CertificateAuthority, IssuedCertificateVerifiesAgainstTheCaAndNamesItsHost) {
  // The process id keeps test runs side by side out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("korvalith-ca-" + std::to_string(::getpid()));
  korvalith::dev_service::CertificateAuthority ca(dir);
  auto leaf = ca.issue("server", "127.0.0.1", {"localhost"}, {"127.0.0.1"});
  X509* ca_cert = load(ca.ca_file());
  X509* cert = load(leaf.cert_file);
  ASSERT_TRUE(ca_cert && cert);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so ca_cert still has to be freed below.
  X509_STORE_add_cert(store, ca_cert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // Addresses and host names are separate kinds of entry in a certificate, so each has its own
  // check; the wrong name must not match.
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(cert, "wrong.example", 0, 0, nullptr), 1);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(cert);
  X509_free(ca_cert);
  std::filesystem::remove_all(dir);
}

}  // namespace
