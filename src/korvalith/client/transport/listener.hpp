#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// Reads the stream of one connection without ever blocking for long: readiness waits of
// `socket_read_interval` seconds, then a non-blocking drain of 2048 bytes at a time. A wait
// that times out samples its jitter and checks the heartbeat time-out. Makes the socket
// non-blocking (for the writing thread too).
class SocketReader {
 public:
  SocketReader(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<logs::Logger> logger, double heartbeat_timeout,
               double socket_read_interval = 1);

  // Exactly n bytes; bytes beyond n stay buffered for the next call.
  Bytes read_from_socket(std::size_t n);
  Bytes operator()(std::size_t n) { return read_from_socket(n); }
  // Reads until the socket would block; returns the number of bytes read.
  std::size_t drain_socket();
  // Raises HeartbeatError when nothing arrived for longer than heartbeat_timeout.
  void check_heartbeat();
  std::size_t _recieved(const Bytes& buffer);

  std::shared_ptr<logs::Logger> logger;
  std::shared_ptr<net::TlsSocket> socket;
  Bytes recieved;
  double heartbeat_timeout;
  double socket_read_interval;
  double last_recieve;
  std::optional<double> select_start;
  std::vector<double> jitter_history;
  long jitter_count = 0;
};

// Thread body of the reading side of one connection: posts every server message except
// heartbeats as "server_message" {"event", "payload", "connection_id"} until a read fails; the
// failure is posted as "socket_error" unless `closed_event` is set. Never closes the socket.
void listen(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<EventFlag> closed_event, std::string connection_id,
            double heartbeat_timeout, actors::Mailbox mailbox, ProtocolLogFunction protocol_logwriter);

}  // namespace korvalith::client::transport
