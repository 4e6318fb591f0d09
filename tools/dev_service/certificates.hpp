#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvalith::dev_service {

struct IssuedCertificate {
  std::filesystem::path cert_file;  // PEM, leaf certificate
  std::filesystem::path key_file;   // PEM, its private key
};

// A throw-away certificate authority in a folder: made at construction, it signs server
// certificates for the names and IP addresses given. Keys are P-256, valid for one day.
class CertificateAuthority {
 public:
  explicit CertificateAuthority(std::filesystem::path dir,
                                std::string common_name = "korvalith development CA");
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  // File names are "{file_stem}.crt" and "{file_stem}.key" in the authority's folder.
  IssuedCertificate issue(const std::string& file_stem, const std::string& common_name,
                          const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  struct Keys;
  Keys* keys_;
};

}  // namespace korvalith::dev_service
