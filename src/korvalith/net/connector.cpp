#include "korvalith/net/connector.hpp"

namespace korvalith::net {

TrustSettings trust_settings(const world::RequestsOptions& options) {
  TrustSettings trust;
  trust.verify = options.ssl_verify;
  trust.system_store = true;
  if (options.cacert_file && !options.cacert_file->empty()) trust.ca_file = *options.cacert_file;
  return trust;
}

TrustSettings trust_settings(const world::HttpConfig& config) { return trust_settings(config.requests()); }

ConnectOptions connect_options(const world::HttpConfig& config, double timeout) {
  ConnectOptions options;
  if (config.proxy) options.proxy = config.proxy->socks();
  options.trust = trust_settings(config);
  options.timeout = timeout;
  return options;
}

TcpSocket connect_tcp(const std::string& host, int port, const ConnectOptions& options) {
  TcpSocket socket;
  if (options.proxy) socket.set_proxy(*options.proxy);
  if (options.nodelay) socket.set_nodelay(true);
  socket.set_timeout(options.timeout);
  try {
    socket.connect(host, port);
  } catch (...) {
    socket.close();
    throw;
  }
  return socket;
}

std::shared_ptr<TlsSocket> connect_tls(const std::string& host, int port, const ConnectOptions& options) {
  return TlsSocket::wrap(connect_tcp(host, port, options), host, options.trust);
}

}  // namespace korvalith::net
