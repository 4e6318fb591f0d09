#include "dev_service/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace korvalith::dev_service {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("certificate set-up failed: " + what);
}

EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) fail("key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail("cannot write " + path.string());
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) fail("PEM write of " + path.string());
}

}  // namespace

struct CertificateAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

CertificateAuthority::CertificateAuthority(std::filesystem::path dir, std::string common_name)
    : dir_(std::move(dir)), ca_file_(dir_ / "ca.crt"), keys_(new Keys) {
  std::filesystem::create_directories(dir_);
  keys_->key = make_key();
  keys_->cert = make_cert(keys_->key, common_name, nullptr);
  add_ext(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  if (!X509_sign(keys_->cert, keys_->key, EVP_sha256())) fail("CA signature");
  write_pem(ca_file_, keys_->cert, nullptr);
}

CertificateAuthority::~CertificateAuthority() {
  X509_free(keys_->cert);
  EVP_PKEY_free(keys_->key);
  delete keys_;
}

IssuedCertificate CertificateAuthority::issue(const std::string& file_stem, const std::string& common_name,
                                              const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ip_addresses) const {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(make_key(), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(make_cert(key.get(), common_name, keys_->cert), X509_free);
  add_ext(cert.get(), keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), keys_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), keys_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), keys_->cert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_ext(cert.get(), keys_->cert, NID_subject_alt_name, san);
  if (!X509_sign(cert.get(), keys_->key, EVP_sha256())) fail("server signature");
  IssuedCertificate out{dir_ / (file_stem + ".crt"), dir_ / (file_stem + ".key")};
  write_pem(out.cert_file, cert.get(), nullptr);
  write_pem(out.key_file, nullptr, key.get());
  return out;
}

}  // namespace korvalith::dev_service
