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
  // Let the proxy resolve the server's name (SOCKS4a, SOCKS5 by domain name); false: resolve it
  // here and send the address.
  std::optional<bool> rdns;
  std::optional<std::string> username;
  std::optional<std::string> password;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct Proxy {
  std::string type;  // "http", "socks4" or "socks5"
  std::string host;
  std::string port;                                         // as given by the user; socks() converts it
  std::optional<std::pair<std::string, std::string>> auth;  // (user name, password)

  // Stable text that differs for every different proxy; used to detect a change. The password
  // enters it only as a keyed digest, so the text never holds the secret.
  std::string to_string() const;
  // Text for log lines: the password is left out.
  std::string str_redacted() const;
  // Settings for the proxy socket client, the one source of every road's proxy (the server
  // connection, both HTTP engines, the log upload). SOCKS4 names are resolved here, since the
  // protocol carries an IPv4 address and common SOCKS4 servers refuse the 4a form; SOCKS5 and
  // HTTP proxies resolve names themselves. Throws RuntimeError for an unknown type or a port
  // that is no number in 1..65535.
  ProxySettings socks() const;

  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// The proxy as a libcurl proxy URL, without credentials: the scheme says who resolves names as
// settings.rdns does (socks4 / socks4a, socks5 / socks5h); an IPv6 host is bracketed.
std::string curl_proxy_url(const ProxySettings& settings);

// Text forms of an optional proxy: "None" when there is none, which differs from every proxy.
std::string proxy_to_string(const std::optional<Proxy>& proxy);
std::string proxy_str_redacted(const std::optional<Proxy>& proxy);

}  // namespace korvalith::world
