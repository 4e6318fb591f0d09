#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvalith::net {

// Time-out of a socket's blocking calls, in seconds: none blocks without limit, 0 makes the
// socket non-blocking (calls throw a WouldBlockError), more waits at most that long per call
// and then throws TimeoutError("timed out").
using Timeout = std::optional<double>;

// The byte stream the proxy step and the HTTP client speak over: a TCP or TLS socket.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Sends some of `data`, returns how many bytes went.
  virtual std::size_t send(std::span<const std::uint8_t> data) = 0;
  // Receives up to data.size() bytes; 0 means the peer closed the stream.
  virtual std::size_t recv(std::span<std::uint8_t> data) = 0;
  virtual void set_timeout(Timeout seconds) = 0;
  virtual Timeout timeout() const = 0;

  // Sends all of `data` (repeats send()).
  void send_all(std::span<const std::uint8_t> data);
  // Receives exactly data.size() bytes; an early end of the stream throws
  // RuntimeError("connection closed unexpectedly").
  void recv_exact(std::span<std::uint8_t> data);
};

}  // namespace korvalith::net
