#include "korvalith/net/connector.hpp"

namespace korvalith::net {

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
