#include "korvalith/net/get_ssl_cert.hpp"

#include "korvalith/net/connector.hpp"
#include "korvalith/net/endpoint.hpp"
#include "korvalith/util/errors.hpp"

namespace korvalith::net {

std::string get_ssl_cert(const std::string& host_port, const std::optional<ProxySettings>& proxy) {
  const HostPort where = parse_host_port(host_port);
  ConnectOptions options;
  options.proxy = proxy;
  options.trust.verify = false;
  options.timeout = 5;
  auto socket = connect_tls(where.host, where.port.value_or(443), options);
  std::string pem = socket->peer_certificate_pem();
  socket->close();
  if (pem.empty()) throw TlsError(host_port + " presented no certificate");
  return pem;
}

}  // namespace korvalith::net
