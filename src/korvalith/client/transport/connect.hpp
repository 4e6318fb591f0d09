#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvalith/actors/channel.hpp"
#include "korvalith/net/endpoint.hpp"
#include "korvalith/net/errors.hpp"
#include "korvalith/net/tcp_socket.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "korvalith/util/errors.hpp"
#include "korvalith/world/http_config.hpp"
#include "korvalith/world/proxy.hpp"

// Opening the server connection: TCP (IPv4, no-delay), an optional proxy step, then TLS, all
// within one time-out per blocking step; and the connect thread that reports the outcome.
namespace korvalith::client::transport {

// The far end of the TCP connection as this host sees it: the server, or what the proxy
// reported. Shown only, never used to connect.
using EndpointAddress = net::Endpoint;

struct ConnectedSocket {
  std::shared_ptr<net::TlsSocket> socket;
  EndpointAddress endpoint_address;
};

// Payload of "connecting_complete". On failure `ret` holds the error itself.
struct ConnectingCompletePayload {
  std::string connecting_id;
  double start = 0;  // monotonic, when the connect thread began
  std::string msg;   // "Success" or the error's text
  bool success = false;
  std::variant<ConnectedSocket, std::exception_ptr> ret;
};

// A failure reported by the proxy client; its text is exactly the proxy client's.
class SocksProxyError : public Error {
 public:
  SocksProxyError(world::Proxy proxy, net::ProxyError proxy_err);

  const world::Proxy proxy;
  const net::ProxyError proxy_err;
  const std::exception_ptr socket_err;  // null when the proxy error carries none
  const std::string msg_full;
};

// Connects to (host, port), through `proxy` when given, and wraps the socket in TLS for host.
// Errors of the connect, proxy and hand-shake steps are mapped to fixed texts:
//   net::ProxyError                -> SocksProxyError (the proxy client's text)
//   name not resolvable            -> NameResolutionError "unable to determine ip address of remote server"
//   time-out                       -> TimeoutError "socket connect timeout after 10.0s"
//   TLS end of file                -> ConnectionError "SSLEOFError following connection"
//   other TLS errors               -> unchanged
//   ECONNREFUSED                   -> ConnectionError "ECONNREFUSED host:port actively refused connection"
//   EPIPE, ESHUTDOWN               -> ConnectionError "ESHUTDOWN server closed connection"
//   ECONNABORTED                   -> ConnectionError "ECONNABORTED server aborted connection"
//   ECONNRESET                     -> ConnectionError "ECONNRESET connection reset by peer"
// Errors before the connect (socket creation, proxy settings, options) pass out unchanged.
ConnectedSocket create_socket(const std::string& host, int port, const std::optional<world::Proxy>& proxy,
                              const world::HttpConfig& http_config, double timeout = 10);

// The proxy-reported address when the socket went through a proxy, else the peer address.
EndpointAddress get_endpoint_address(const net::TcpSocket& sock);
// The rule for a proxy report: a byte-string host that is not UTF-8 becomes "0.0.0.0".
EndpointAddress endpoint_from_proxy_report(const net::ProxyBoundAddress& reported);

// Thread body: one "connecting_complete" message on `mailbox`, success or failure; the connect
// takes at most `connect_timeout` seconds.
void create_socket_thread(std::string connecting_id, std::string host, int port,
                          std::optional<world::Proxy> proxy, actors::Mailbox mailbox,
                          world::HttpConfig http_config, double connect_timeout);

}  // namespace korvalith::client::transport
