#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/proxy_process.hpp"

namespace korvalith::test {

// tinyproxy (HTTP proxy with CONNECT) on a free loopback port with a generated configuration,
// optionally demanding Basic proxy authentication.
class TinyProxy {
 public:
  struct Options {
    std::optional<std::string> username;  // with password: BasicAuth
    std::optional<std::string> password;
  };
  TinyProxy() : TinyProxy(Options{}) {}
  explicit TinyProxy(Options options);
  ~TinyProxy();

  const std::string& skip_reason() const { return ServerProcess::skip_reason(skip_reason_); }
  int port() const { return port_; }
  // How many requests the proxy took for this port (CONNECT tunnels and forwarded requests
  // alike), from its log: what shows that a client really came through it.
  int requests_to(int port) const;

 private:
  std::string skip_reason_;
  int port_ = 0;
  std::filesystem::path dir_;
  ServerProcess process_;
};

}  // namespace korvalith::test
