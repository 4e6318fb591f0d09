#pragma once

#include <string>

namespace korvalith::net {

// The certificate that the server at host[:port] (port 443 when none) presents, as PEM text.
// The certificate is fetched without checking it and without a proxy: this is for logging what
// a failed TLS session met. Raises HostPortError, NameResolutionError, OsError, TimeoutError or
// TlsError.
std::string get_ssl_cert(const std::string& host);

}  // namespace korvalith::net
