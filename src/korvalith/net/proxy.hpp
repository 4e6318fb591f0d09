#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvalith/net/endpoint.hpp"
#include "korvalith/net/io.hpp"

namespace korvalith::net {

enum class ProxyKind { socks4, socks5, http };

// "SOCKS4", "SOCKS5", "HTTP".
const char* to_string(ProxyKind kind);

// Named settings of a proxy connection, as a proxy record hands them over.
struct ProxySettings {
  ProxyKind proxy_type = ProxyKind::socks5;
  std::string addr;
  int port = 1080;
  bool rdns = true;  // let the proxy resolve names (SOCKS4a, SOCKS5 domain names)
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const ProxySettings&) const = default;
};

// Address the proxy reported for the tunnel's far end. Names from the proxy are raw bytes
// (host_is_bytes); an HTTP proxy reports none, given as the bytes "0.0.0.0" and port 0.
struct ProxyBoundAddress {
  std::string host;
  bool host_is_bytes = false;
  int port = 0;
  bool operator==(const ProxyBoundAddress&) const = default;
};

// Asks the proxy at the other end of `stream` (already connected to it) for a tunnel to
// (host, port). Every failure, including socket errors and time-outs on the way, is a ProxyError.
ProxyBoundAddress proxy_negotiate(ByteStream& stream, const ProxySettings& settings, const std::string& host,
                                  int port);

}  // namespace korvalith::net
