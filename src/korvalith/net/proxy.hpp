#pragma once

#include <string>

#include "korvalith/net/endpoint.hpp"
#include "korvalith/net/io.hpp"
#include "korvalith/world/proxy.hpp"

namespace korvalith::net {

// The named settings of a proxy connection are those a proxy record gives (Proxy::socks()).
using ProxySettings = world::ProxySettings;
using ProxyKind = world::ProxyType;

// "SOCKS4", "SOCKS5", "HTTP".
const char* to_string(ProxyKind kind);

// Address the proxy reported for the tunnel's far end. Names from the proxy are raw bytes
// (host_is_bytes); an HTTP proxy reports none, given as the bytes "0.0.0.0" and port 0.
struct ProxyBoundAddress {
  std::string host;
  bool host_is_bytes = false;
  int port = 0;
  bool operator==(const ProxyBoundAddress&) const = default;
};

// Asks the proxy at the other end of `stream` (already connected to it) for a tunnel to
// (host, port); names go to the proxy unresolved unless settings.rdns is false (then SOCKS
// sends the IPv4 address resolved here). Every failure, including socket errors and time-outs
// on the way, is a ProxyError. An HTTP proxy opens the tunnel only with a well-formed
// "HTTP/1.x 200" status line.
ProxyBoundAddress proxy_negotiate(ByteStream& stream, const ProxySettings& settings, const std::string& host,
                                  int port);

}  // namespace korvalith::net
