#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalith/actors/channel.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/client/transport/protocol_log.hpp"
#include "korvalith/client/transport/socket_errors.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "korvalith/util/event_flag.hpp"

namespace korvalith::client::transport {

struct JitterStats {
  double max = 0;
  double min = 0;
  double mean = 0;  // mean magnitude
  std::array<double, 2> percentiles{};
  std::string text;
};

namespace detail {
// `value` rounded to `digits` decimals from its exact binary value, ties to even: 2.675 (held as
// 2.67499...) gives 2.67, 0.125 gives 0.12.
double round_decimal(double value, int digits);
}  // namespace detail

// Statistics of jitter percentages; `history` must not be empty.
JitterStats calculate_jitter_stats(const std::vector<double>& history);

// Frames announcing a longer body are refused like a bad header, before any of it is buffered:
// server messages are small JSON.
inline constexpr std::size_t MAX_FRAME_BODY = 64u << 20;

// read_header, plus the bound above: ValueError "invalid header: ..." for a longer body.
std::uint32_t read_frame_header(std::span<const std::uint8_t> data);

// Reads the stream of one connection without ever blocking for long: readiness waits of
// `socket_read_interval` seconds, then a non-blocking drain of 2048 bytes at a time. A wait
// that times out samples its jitter and checks the heartbeat time-out. Makes the socket
// non-blocking (for the writing thread too). What was read and not yet taken is kept between a
// read offset and the end of one buffer, moved to the front only when that costs no more than
// the bytes already taken, so reading a burst is linear in its size.
class SocketReader {
 public:
  SocketReader(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<logs::Logger> logger,
               double heartbeat_timeout, double socket_read_interval = 1);

  // Exactly n bytes; bytes beyond n stay buffered for the next call. Room is made ahead for at
  // most MAX_RESERVE bytes of n: more only as bytes arrive.
  Bytes read_from_socket(std::size_t n);
  Bytes operator()(std::size_t n) { return read_from_socket(n); }
  // A frame body of n bytes, which must be complete within heartbeat_timeout from now (its
  // header's arrival), however steadily it trickles in; else HeartbeatError.
  Bytes read_body(std::size_t n);
  // Reads until the socket would block; returns the number of bytes read.
  std::size_t drain_socket();
  // Raises HeartbeatError when nothing arrived for longer than heartbeat_timeout, or a frame
  // body is overdue.
  void check_heartbeat();
  // Counts `count` bytes just received at the end of the buffer; any bytes are a sign of life.
  std::size_t _recieved(std::size_t count);

  std::size_t buffered() const { return filled_ - read_offset_; }
  std::size_t capacity() const { return recieved_.size(); }

  // Bytes that came within SPIN_TIME of the wait for them mean a quick exchange (a server asking
  // in a row): the next wait asks the socket again and again for that long before it sleeps, and
  // saves the wake-up. A spin that found nothing ends it until a wait is quick again.
  static constexpr double SPIN_TIME = 100e-6;
  static constexpr std::size_t RECV_SIZE = 2048;
  static constexpr std::size_t MAX_RESERVE = 1u << 20;

  std::shared_ptr<logs::Logger> logger;
  std::shared_ptr<net::TlsSocket> socket;
  double heartbeat_timeout;
  double socket_read_interval;
  double last_recieve;
  std::optional<double> select_start;
  std::optional<double> frame_started;  // while a body is read: when its header was complete
  std::vector<double> jitter_history;
  long jitter_count = 0;

 private:
  // At least `want` free bytes after the buffered ones.
  void make_room(std::size_t want);
  bool frame_overdue(double now) const;
  [[noreturn]] void heartbeat_timed_out();
  // True when bytes came within SPIN_TIME of asking without a wait.
  bool spin_for_bytes();

  bool spinning_ = false;
  Bytes recieved_;
  std::size_t read_offset_ = 0;
  std::size_t filled_ = 0;
};

// Thread body of the reading side of one connection: posts every server message except
// heartbeats as "server_message" {"event", "payload", "connection_id"} until a read fails; the
// failure is posted as "socket_error" unless `closed_event` is set, with the wait before the next
// attempt: `heartbeat_error_wait` after a heartbeat time-out, `socket_error_wait` after any other
// failure. Never closes the socket.
void listen(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<EventFlag> closed_event,
            std::string connection_id, double heartbeat_timeout, actors::Mailbox mailbox,
            ProtocolLogFunction protocol_logwriter, double heartbeat_error_wait, double socket_error_wait);

}  // namespace korvalith::client::transport
