#pragma once

#include <chrono>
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

// The end of one blocking operation that is made of many waits (a connect through a proxy, a
// TLS hand-shake): every wait gets what is left, not the whole time-out again.
class Deadline {
 public:
  // `limit` seconds from now; none: no end; 0: non-blocking.
  explicit Deadline(Timeout limit);
  // The time-out for the next wait: none and 0 as given, else what is left of the limit.
  // Throws TimeoutError("timed out") once nothing is left.
  Timeout left() const;

 private:
  Timeout limit_;
  std::chrono::steady_clock::time_point end_;
};

// Lends a stream to one operation under a deadline: each call waits at most what is left of it.
// The stream's own time-out is put back when this ends.
class DeadlineStream final : public ByteStream {
 public:
  DeadlineStream(ByteStream& stream, Deadline deadline);
  ~DeadlineStream() override;
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  std::size_t send(std::span<const std::uint8_t> data) override;
  std::size_t recv(std::span<std::uint8_t> data) override;
  // A new deadline, `seconds` from now.
  void set_timeout(Timeout seconds) override { deadline_ = Deadline(seconds); }
  Timeout timeout() const override { return deadline_.left(); }

 private:
  ByteStream& stream_;
  Deadline deadline_;
  Timeout saved_;
};

}  // namespace korvalith::net
