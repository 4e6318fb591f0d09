#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalith/net/descriptor.hpp"
#include "korvalith/net/endpoint.hpp"
#include "korvalith/net/io.hpp"
#include "korvalith/net/tcp_socket.hpp"

namespace korvalith::net {

// Which certificates a TLS client trusts.
struct TrustSettings {
  bool verify = true;                            // false: the certificate is not checked at all
  bool system_store = true;                      // the system's default trust store
  std::optional<std::filesystem::path> ca_file;  // an extra PEM bundle
  bool operator==(const TrustSettings&) const = default;
};

// A TLS client connection. One object is shared (std::shared_ptr) by the agent, one sending
// thread and one receiving thread: each SSL call runs under the socket's mutex and never
// blocks inside it (waits happen outside, in poll). close() marks it closed (fileno() -1)
// and shuts the descriptor down, waking any poller; the descriptor is released when the
// last owner lets go.
class TlsSocket final : public ByteStream, public std::enable_shared_from_this<TlsSocket> {
 public:
  // Wraps a connected socket as a TLS client for server_name (SNI for names; the certificate
  // must match the name or IP address when trust.verify). The hand-shake runs at once and all of
  // it within the socket's time-out. Errors: TlsEofError (peer closed during the hand-shake), TlsVerifyError,
  // TlsError (other), TimeoutError, OsError. The socket keeps the plain socket's time-out.
  // The plain socket is taken over: on failure its descriptor is closed.
  static std::shared_ptr<TlsSocket> wrap(TcpSocket&& plain, const std::string& server_name,
                                         const TrustSettings& trust);
  ~TlsSocket() override;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  int fileno() const;  // -1 once closed
  bool is_closed() const { return fileno() == -1; }
  void close();

  void set_timeout(Timeout seconds) override;
  Timeout timeout() const override;
  void set_blocking(bool blocking) { set_timeout(blocking ? Timeout{} : Timeout{0.0}); }

  // Readiness waits of at most `timeout` seconds (negative: no limit). True when ready, hung up
  // or woken by close(); false on time-out. InvalidSocketError when already closed.
  bool wait_readable(double timeout);
  bool wait_writable(double timeout);

  // In non-blocking mode: BlockingIOError, SSLWantReadError or SSLWantWriteError. A reset is
  // OsError(ECONNRESET); a close by the peer, clean or ragged, is a 0-byte recv. A closed
  // socket gives InvalidSocketError. TLS failures are TlsError.
  std::size_t send(std::span<const std::uint8_t> data) override;
  std::size_t recv(std::span<std::uint8_t> data) override;
  // One send that never waits, whatever the mode: the bytes taken, or none when the socket
  // would block now. Failures as send().
  std::optional<std::size_t> try_send(std::span<const std::uint8_t> data);
  // One receive that never waits, whatever the mode: the bytes read (0: the peer closed), or
  // none when nothing can be read now. Failures as recv().
  std::optional<std::size_t> try_recv(std::span<std::uint8_t> data);
  // recv of at most max_bytes into a new buffer.
  std::vector<std::uint8_t> recv(std::size_t max_bytes);

  // Peer certificate: DER bytes and PEM text; empty when there is none.
  std::vector<std::uint8_t> peer_certificate_der() const;
  std::string peer_certificate_pem() const;
  // Addresses as taken right after the hand-shake (valid after close too).
  const Endpoint& local_address() const { return local_; }
  const Endpoint& peer_address() const { return peer_; }
  // The negotiated protocol ("TLSv1.3", ...).
  std::string version() const;

  struct Impl;

 private:
  explicit TlsSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  Endpoint local_;
  Endpoint peer_;
};

}  // namespace korvalith::net
