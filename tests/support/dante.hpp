#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/proxy_process.hpp"

namespace korvalith::test {

// A Dante SOCKS server (SOCKS4 and SOCKS5) on a free loopback port, with a generated
// configuration. With a user, SOCKS5 clients must log in with user name and password; Dante
// checks them against the system's accounts, so the fixture creates a throw-away system user
// (needs root) and deletes it at the end.
class DanteProxy {
 public:
  struct Options {
    bool with_user = false;
  };
  DanteProxy() : DanteProxy(Options{}) {}
  explicit DanteProxy(Options options);
  ~DanteProxy();

  // Empty when running; else why it could not start (for GTEST_SKIP).
  const std::string& skip_reason() const { return ServerProcess::skip_reason(skip_reason_); }
  int port() const { return port_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // How many connections the proxy opened for its clients to this port on 127.0.0.1, from its
  // log: what shows that a client really came through it.
  int connections_to(int port) const;

 private:
  std::string skip_reason_;
  int port_ = 0;
  std::string username_;
  std::string password_;
  std::filesystem::path dir_;
  ServerProcess process_;
};

}  // namespace korvalith::test
