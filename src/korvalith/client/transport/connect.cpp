#include "korvalith/client/transport/connect.hpp"

#include <cerrno>
#include <iostream>

#include <fmt/format.h>

#include "korvalith/client/transport/definitions.hpp"
#include "korvalith/client/transport/errors.hpp"
#include "korvalith/net/connector.hpp"
#include "korvalith/util/clocks.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::client::transport {

SocksProxyError::SocksProxyError(world::Proxy proxy_record, net::ProxyError error)
    : Error(error.what()),
      proxy(std::move(proxy_record)),
      proxy_err(std::move(error)),
      socket_err(proxy_err.socket_error()),
      msg_full(proxy_err.what()) {}

EndpointAddress endpoint_from_proxy_report(const net::ProxyBoundAddress& reported) {
  std::string host = reported.host;
  if (reported.host_is_bytes && !is_utf8(host)) host = "0.0.0.0";
  return EndpointAddress{host, reported.port};
}

EndpointAddress get_endpoint_address(const net::TcpSocket& sock) {
  if (sock.proxy_bound_address()) return endpoint_from_proxy_report(*sock.proxy_bound_address());
  return sock.peer_address();
}

ConnectedSocket create_socket(const std::string& host, int port, const std::optional<world::Proxy>& proxy,
                              const world::HttpConfig& http_config, double timeout) {
  net::ConnectOptions options;                // IPv4 stream socket, no-delay
  if (proxy) options.proxy = proxy->socks();  // the record's named settings, whole
  // Exactly what the HTTP requests trust, so the two can never drift apart.
  options.trust = net::trust_settings(http_config);
  options.timeout = timeout;
  const double connection_start = monotonic();
  try {
    net::TcpSocket sock = net::connect_tcp(host, port, options);
    EndpointAddress endpoint_address = get_endpoint_address(sock);
    auto tls = net::TlsSocket::wrap(std::move(sock), host, options.trust);
    return ConnectedSocket{std::move(tls), std::move(endpoint_address)};
  } catch (const net::ProxyError& error) {
    throw SocksProxyError(*proxy, error);
  } catch (const NameResolutionError&) {
    throw NameResolutionError("unable to determine ip address of remote server");
  } catch (const TimeoutError&) {
    throw TimeoutError(fmt::format("socket connect timeout after {:.1f}s", monotonic() - connection_start));
  } catch (const net::TlsEofError&) {
    throw ConnectionError(0, "SSLEOFError following connection");
  } catch (const OsError& error) {
    switch (error.error_number()) {
      case ECONNREFUSED:
        throw ConnectionError(ECONNREFUSED,
                              fmt::format("ECONNREFUSED {}:{} actively refused connection", host, port));
      case EPIPE:
      case ESHUTDOWN: throw ConnectionError(error.error_number(), "ESHUTDOWN server closed connection");
      case ECONNABORTED: throw ConnectionError(ECONNABORTED, "ECONNABORTED server aborted connection");
      case ECONNRESET: throw ConnectionError(ECONNRESET, "ECONNRESET connection reset by peer");
      default: throw;
    }
  }
}

void create_socket_thread(std::string connecting_id, std::string host, int port,
                          std::optional<world::Proxy> proxy, actors::Mailbox mailbox,
                          world::HttpConfig http_config, double connect_timeout) {
  const double start = monotonic();
  ConnectingCompletePayload payload{connecting_id, start, "", false, std::exception_ptr()};
  try {
    payload.ret = create_socket(host, port, proxy, http_config, connect_timeout);
    payload.msg = "Success";
    payload.success = true;
  } catch (const std::exception& error) {
    payload.msg = error.what();
    payload.ret = std::current_exception();
  } catch (...) {
    payload.msg = "unknown error";
    payload.ret = std::current_exception();
  }
  try {
    mailbox.send(ClientEvents::CONNECTING_COMPLETE, std::move(payload));
  } catch (const std::exception& error) {
    // The thread's top level: nothing may escape a detached thread.
    std::cerr << "Exception in connect thread C-" << connecting_id << ": " << exception_type_name(error)
              << ": " << error.what() << std::endl;
  }
}

}  // namespace korvalith::client::transport
