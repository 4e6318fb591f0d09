#pragma once

#include <optional>
#include <string>
#include <utility>

namespace korvalith::world {

enum class ProxyType { http, socks4, socks5 };

// What the proxy socket client needs to reach the server through a proxy.
struct ProxySettings {
  ProxyType type = ProxyType::http;
  std::string host;
  int port = 0;
  // Let the proxy resolve the server's name (SOCKS4a, SOCKS5 by domain name).
  std::optional<bool> rdns;
  std::optional<std::string> username;
  std::optional<std::string> password;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct Proxy {
  std::string type;  // "http", "socks4" or "socks5"
  std::string host;
  std::string port;  // as given by the user; socks() converts it
  std::optional<std::pair<std::string, std::string>> auth;  // (user name, password)

  // Stable text that differs for every different proxy; used to detect a change. The password
  // enters it only as a keyed digest, so the text never holds the secret.
  std::string to_string() const;
  // Text for log lines: the password is left out.
  std::string str_redacted() const;
  // Settings for the proxy socket client. Throws RuntimeError for an unknown type or a port that
  // is no number in 1..65535.
  ProxySettings socks() const;

  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// Text forms of an optional proxy: "None" when there is none, which differs from every proxy.
std::string proxy_to_string(const std::optional<Proxy>& proxy);
std::string proxy_str_redacted(const std::optional<Proxy>& proxy);

}  // namespace korvalith::world
