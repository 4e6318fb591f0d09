#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvalith/net/proxy.hpp"
#include "korvalith/net/tcp_socket.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "korvalith/world/http_config.hpp"

namespace korvalith::net {

struct ConnectOptions {
  std::optional<ProxySettings> proxy;
  TrustSettings trust;
  double timeout = 10;  // seconds, per blocking step
  bool nodelay = true;
};

// The trust settings of the first engine's options: their certificate check, the system store and
// their certificate file. Those of an HTTP configuration are those of its requests().
TrustSettings trust_settings(const world::RequestsOptions& options);
TrustSettings trust_settings(const world::HttpConfig& config);

// Proxy and trust of an HTTP configuration (Proxy::socks() errors pass out).
ConnectOptions connect_options(const world::HttpConfig& config, double timeout);

// The chain in one call: TCP connect (through the proxy when set), then the TLS wrap for
// host. Errors pass out unchanged from the step that failed.
std::shared_ptr<TlsSocket> connect_tls(const std::string& host, int port, const ConnectOptions& options);

// The chain without TLS: a connected TCP socket (through the proxy when set).
TcpSocket connect_tcp(const std::string& host, int port, const ConnectOptions& options);

}  // namespace korvalith::net
