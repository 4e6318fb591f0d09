#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvalith/actors/channel.hpp"
#include "korvalith/client/transport/protocol_log.hpp"
#include "korvalith/client/transport/send_queue.hpp"
#include "korvalith/client/transport/socket_errors.hpp"
#include "korvalith/client/transport/timing.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/net/errors.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "korvalith/util/clocks.hpp"
#include "korvalith/util/event_flag.hpp"

namespace korvalith::client::transport {

// What sock_send did: the bytes sent (always the whole buffer) and, per successful send call,
// (bytes of that call, whole milliseconds since sock_send began).
struct SendResult {
  std::size_t total_sent_bytes = 0;
  std::vector<std::pair<std::size_t, std::int64_t>> write_stats;

  // "(57, [(57, 1)])"
  std::string to_string() const;
};

namespace detail {
std::string number_text(double value);
}

// Sends all of `send_bytearray` into `result` (its list is cleared, its capacity kept). Sends are
// tried at once, again after each that took part of the bytes (a TLS socket takes one record per
// call); only when one would block does the loop wait for writability, at most `select_timeout`
// seconds at a time, so a closed socket is noticed within that time. Ten would-block results after such waits are retried; the eleventh is raised.
// A reset becomes SocketClosedError. With `stall_timeout`, a send that made no progress for that
// long raises WriteTimeoutError; without, timed-out waits are retried without limit.
// Socket: fileno(), try_send(span), wait_writable(seconds), send(span) as net::TlsSocket offers them.
template <class Socket>
void sock_send(Socket& sock, logs::Logger& logger, std::span<const std::uint8_t> send_bytearray,
               SendResult& result, double select_timeout = 1,
               std::optional<double> stall_timeout = std::nullopt) {
  result.total_sent_bytes = 0;
  result.write_stats.clear();
  const std::size_t message_length = send_bytearray.size();
  const double first_write = perf_counter();
  double last_progress = first_write;
  int cnt_blocking_io = 0;
  auto sent = [&](std::size_t num_sent_bytes) {
    last_progress = perf_counter();
    result.write_stats.emplace_back(num_sent_bytes, ms_since(first_write, last_progress));
    result.total_sent_bytes += num_sent_bytes;
  };
  auto closed_or_reset = [](const OsError& error) {
    if (error.error_number() == ECONNRESET) throw SocketClosedError("remote reset the connection");
  };

  // Sends without waiting while the socket takes bytes.
  auto send_while_taken = [&] {
    try {
      while (result.total_sent_bytes < message_length) {
        auto num_sent_bytes = sock.try_send(send_bytearray.subspan(result.total_sent_bytes));
        if (!num_sent_bytes) return;
        sent(*num_sent_bytes);
      }
    } catch (const net::InvalidSocketError&) {
      throw SocketClosedError("connection closed");
    } catch (const OsError& error) {
      closed_or_reset(error);
      throw;
    }
  };

  if (is_socket_not_ok(sock)) throw SocketClosedError("connection closed");
  send_while_taken();
  while (result.total_sent_bytes < message_length) {
    bool writable = false;
    try {
      writable = sock.wait_writable(select_timeout);
    } catch (const net::InvalidSocketError&) {
      throw SocketClosedError("connection closed");
    }
    if (is_socket_not_ok(sock)) throw SocketClosedError("connection closed");
    if (!writable) {
      logger.warning("socket write select() timeout (%ss) tripped", detail::number_text(select_timeout));
      if (stall_timeout && perf_counter() - last_progress >= *stall_timeout) {
        throw WriteTimeoutError("client->server write timeout after " + detail::number_text(*stall_timeout) +
                                "s");
      }
      continue;
    }
    std::size_t num_sent_bytes = 0;
    try {
      num_sent_bytes = sock.send(send_bytearray.subspan(result.total_sent_bytes));
    } catch (const net::WouldBlockError& error) {
      logger.info("socket send %s", error.name());
      if (++cnt_blocking_io > 10) throw;
      continue;
    } catch (const OsError& error) {
      closed_or_reset(error);
      throw;
    }
    sent(num_sent_bytes);
    send_while_taken();
  }
  if (result.total_sent_bytes != message_length) throw AssertionError("sent more than the message");
}

template <class Socket>
SendResult sock_send(Socket& sock, logs::Logger& logger, std::span<const std::uint8_t> send_bytearray,
                     double select_timeout = 1) {
  SendResult result;
  sock_send(sock, logger, send_bytearray, result, select_timeout);
  return result;
}

// Whether a message that waited `waited_ms` between its queueing and its write is warned about:
// only past the limit, not at it.
bool write_delayed(std::int64_t waited_ms);

// Thread body of the writing side of one connection: takes messages from `queue` in priority
// order and sends them until the queue is shut down or a send fails. A message that cannot be
// framed is dropped with an error line. A failure, among them a send that made no progress for
// `heartbeat_timeout` seconds, is posted as "socket_error" unless `closed_event` is set, with
// `write_error_wait` as the wait before the next attempt. Never closes the socket.
void writer(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<EventFlag> closed_event,
            std::shared_ptr<PriorityQueue> queue, std::string connection_id, double heartbeat_timeout,
            actors::Mailbox mailbox, ProtocolLogFunction protocol_logwriter, double write_error_wait);

}  // namespace korvalith::client::transport
