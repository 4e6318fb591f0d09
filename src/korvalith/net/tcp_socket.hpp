#pragma once

#include <optional>
#include <string>

#include "korvalith/net/descriptor.hpp"
#include "korvalith/net/endpoint.hpp"
#include "korvalith/net/io.hpp"
#include "korvalith/net/proxy.hpp"

namespace korvalith::net {

// An IPv4 TCP socket, optionally going through a proxy: set it up, then connect(). The first
// link of the connector chain (TCP, then the proxy step, then the TLS wrap).
//
// connect() errors, direct: NameResolutionError (host not resolvable), OsError with errno
// (ECONNREFUSED, ENETUNREACH, ...), TimeoutError("timed out"). Through a proxy every failure
// is a ProxyError that carries the socket error underneath.
class TcpSocket final : public ByteStream {
 public:
  TcpSocket();  // AF_INET, SOCK_STREAM; throws OsError
  ~TcpSocket() override;
  TcpSocket(TcpSocket&&) noexcept;
  TcpSocket& operator=(TcpSocket&&) noexcept;

  // Makes connect() go through this proxy.
  void set_proxy(const ProxySettings& settings);
  const std::optional<ProxySettings>& proxy() const { return proxy_; }
  void set_nodelay(bool on);
  void set_timeout(Timeout seconds) override;
  Timeout timeout() const override { return timeout_; }

  // Connects to (host, port), through the proxy when one is set (who resolves names: the
  // proxy settings' rdns). Through a proxy, reaching it and the negotiation share one time-out.
  void connect(const std::string& host, int port);

  // The address the proxy reported for the tunnel; none on a direct connection.
  const std::optional<ProxyBoundAddress>& proxy_bound_address() const { return bound_; }
  Endpoint peer_address() const;   // throws OsError
  Endpoint local_address() const;  // throws OsError

  int fileno() const;  // -1 once closed
  void close();        // shuts down and gives up this owner's hold on the descriptor

  std::size_t send(std::span<const std::uint8_t> data) override;
  std::size_t recv(std::span<std::uint8_t> data) override;

  // The shared descriptor, for the TLS wrap.
  const DescriptorPtr& descriptor() const { return fd_; }

 private:
  DescriptorPtr fd_;
  Timeout timeout_;
  std::optional<ProxySettings> proxy_;
  std::optional<ProxyBoundAddress> bound_;
};

// Resolves an IPv4 address for host; throws NameResolutionError.
std::string resolve_ipv4(const std::string& host);

}  // namespace korvalith::net
