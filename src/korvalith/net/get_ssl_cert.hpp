#pragma once

#include <optional>
#include <string>

#include "korvalith/net/proxy.hpp"

namespace korvalith::net {

// The certificate that the server at host[:port] (port 443 when none) presents, as PEM text,
// through `proxy` when one is given (the road the failed session took; never around it). The
// certificate is fetched without checking it: this is for logging what a failed TLS session met.
// Raises HostPortError, NameResolutionError, OsError, TimeoutError, ProxyError or TlsError.
std::string get_ssl_cert(const std::string& host, const std::optional<ProxySettings>& proxy = std::nullopt);

}  // namespace korvalith::net
