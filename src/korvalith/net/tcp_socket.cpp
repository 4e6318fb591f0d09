/*
 * Gives a non-blocking IPv4 socket the behaviour of a blocking one with a time-out. Each operation
 * tries its system call first and, when that would block, waits for readiness through
 * wait_or_throw. With a proxy set, connect() reaches the proxy instead of the target and then lets
 * proxy_negotiate ask for the tunnel over this same socket. The descriptor is shared, so methods
 * check through fileno() that it is still open before they use it.
 */
#include "korvalith/net/tcp_socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "korvalith/net/errors.hpp"
#include "korvalith/net/os_error.hpp"

namespace korvalith::net {
namespace {

Endpoint to_endpoint(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return {text, ntohs(in6.sin6_port)};
  }
  // Any other address family is given as a neutral placeholder, not an error.
  return {"0.0.0.0", 0};
}

// Waits for the socket as a blocking call with this time-out would.
void wait_or_throw(int fd, short events, const Timeout& timeout) {
  // Callers have already found that the call would block, so with a time-out of 0 there is nothing
  // to wait for.
  if (timeout && *timeout == 0.0) throw BlockingIOError();
  // No time-out is passed to wait_ready as -1.0.
  if (!wait_ready(fd, events, timeout ? *timeout : -1.0)) throw TimeoutError("timed out");
}

// Direct TCP connect of a non-blocking descriptor to an IPv4 address.
void connect_ipv4(int fd, const std::string& ip, int port, const Timeout& timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
  // After EINTR the connect goes on in the background, so it is waited for like EINPROGRESS, not
  // started again.
  if (errno != EINPROGRESS && errno != EINTR) throw_os_error(errno);
  wait_or_throw(fd, POLLOUT, timeout);
  int error = 0;
  socklen_t length = sizeof error;
  // Writable means only that the connect has ended; SO_ERROR tells whether it succeeded, for
  // example with ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) throw_os_error(errno);
  if (error != 0) throw_os_error(error);
}

}  // namespace

std::string resolve_ipv4(const std::string& host) {
  in_addr literal{};
  // An IPv4 literal comes back unchanged, without a lookup.
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    // For EAI_SYSTEM the real cause is in errno; the other codes have their text from
    // gai_strerror.
    std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    if (found) ::freeaddrinfo(found);
    throw NameResolutionError("[Errno " + std::to_string(rc) + "] " + reason);
  }
  // Only the first address found is used; the text is copied out before the list is freed.
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

TcpSocket::TcpSocket() {
  // Non-blocking from the start: the time-outs are made by polling, so no system call on the
  // socket may block by itself.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw_os_error(errno);
  fd_ = std::make_shared<Descriptor>(fd);
}

TcpSocket::~TcpSocket() = default;
TcpSocket::TcpSocket(TcpSocket&&) noexcept = default;
TcpSocket& TcpSocket::operator=(TcpSocket&&) noexcept = default;

void TcpSocket::set_proxy(const ProxySettings& settings) { proxy_ = settings; }

void TcpSocket::set_nodelay(bool on) {
  int value = on ? 1 : 0;
  if (fileno() < 0) throw InvalidSocketError();
  if (::setsockopt(fd_->fd(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) throw_os_error(errno);
}

void TcpSocket::set_timeout(Timeout seconds) {
  if (seconds && *seconds < 0) throw AssertionError("time-out must be non-negative");
  timeout_ = seconds;
}

// Also -1 after a move, or when another holder of the descriptor has shut it down.
int TcpSocket::fileno() const { return fd_ && !fd_->is_shut_down() ? fd_->fd() : -1; }

void TcpSocket::close() {
  // Shutting down comes first, since reset() drops only this owner's share and another holder
  // would keep the connection open.
  if (fd_) fd_->shutdown();
  fd_.reset();
}

void TcpSocket::connect(const std::string& host, int port) {
  if (fileno() < 0) throw InvalidSocketError();
  if (!proxy_) {
    connect_ipv4(fd_->fd(), resolve_ipv4(host), port, timeout_);
    return;
  }
  // Reaching the proxy and the negotiation are one connect: one time-out for both, however
  // slowly the proxy answers.
  const Deadline deadline(timeout_);
  const ProxySettings& settings = *proxy_;
  try {
    // Only what is left is allowed here, and the negotiation below goes on with the same deadline.
    connect_ipv4(fd_->fd(), resolve_ipv4(settings.host), settings.port, deadline.left());
  } catch (const Error& error) {
    throw ProxyError(ProxyError::Kind::connection,
                     std::string("Error connecting to ") + to_string(settings.type) + " proxy " +
                         settings.host + ":" + std::to_string(settings.port) + ": " + error.what(),
                     std::current_exception());
  }
  // Works through this socket's own send() and recv(), changing timeout_ before each; its
  // destructor puts the old value back, also when the negotiation throws.
  DeadlineStream bounded(*this, deadline);
  bound_ = proxy_negotiate(bounded, settings, host, port);
}

Endpoint TcpSocket::peer_address() const {
  if (fileno() < 0) throw InvalidSocketError();
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_->fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) throw_os_error(errno);
  return to_endpoint(address);
}

Endpoint TcpSocket::local_address() const {
  if (fileno() < 0) throw InvalidSocketError();
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_->fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) throw_os_error(errno);
  return to_endpoint(address);
}

std::size_t TcpSocket::send(std::span<const std::uint8_t> data) {
  for (;;) {
    // Checked again on every round, because the descriptor may have been shut down during the
    // wait.
    if (fileno() < 0) throw InvalidSocketError();
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which would end the process by default.
    ssize_t n = ::send(fd_->fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_os_error(errno);
    // Waits with the full timeout_ each time; a limit over several calls is the work of
    // DeadlineStream.
    wait_or_throw(fd_->fd(), POLLOUT, timeout_);
  }
}

std::size_t TcpSocket::recv(std::span<std::uint8_t> data) {
  for (;;) {
    if (fileno() < 0) throw InvalidSocketError();
    ssize_t n = ::recv(fd_->fd(), data.data(), data.size(), 0);
    // 0 bytes is the peer's close and is returned as such, not thrown.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_os_error(errno);
    wait_or_throw(fd_->fd(), POLLIN, timeout_);
  }
}

}  // namespace korvalith::net
