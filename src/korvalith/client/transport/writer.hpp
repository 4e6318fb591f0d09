#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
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

// A reset connection is the peer closing it: SocketClosedError. Returns for any other error.
inline void throw_if_reset(const OsError& error) {
  if (error.error_number() == ECONNRESET) throw SocketClosedError("remote reset the connection");
}
}  // namespace detail

// Sends bytes[done..] while the socket takes them without a wait, advancing `done` and calling
// `sent` with the bytes of each call: true once all are sent, false when the socket would block
// now. A reset or a closed socket is SocketClosedError; other failures as the socket raises them.
template <class Socket, class Sent>
bool send_without_waiting(Socket& sock, std::span<const std::uint8_t> bytes, std::size_t& done, Sent&& sent) {
  try {
    while (done < bytes.size()) {
      const auto taken = sock.try_send(bytes.subspan(done));
      if (!taken) return false;
      done += *taken;
      sent(*taken);
    }
    return true;
  } catch (const net::InvalidSocketError&) {
    throw SocketClosedError("connection closed");
  } catch (const OsError& error) {
    detail::throw_if_reset(error);
    throw;
  }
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
  };
  auto send_while_taken = [&] { send_without_waiting(sock, send_bytearray, result.total_sent_bytes, sent); };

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
      detail::throw_if_reset(error);
      throw;
    }
    result.total_sent_bytes += num_sent_bytes;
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

// Held for its lifetime by the reading thread, where the server's requests are answered: a
// ServerWriter's add() on that thread may send at once (see there).
class SendOnThisThread {
 public:
  SendOnThisThread();
  ~SendOnThisThread();
  SendOnThisThread(const SendOnThisThread&) = delete;
  SendOnThisThread& operator=(const SendOnThisThread&) = delete;
  static bool here();
};

// The writing side of one connection. run() is its thread: it takes messages from `queue` in
// priority order and sends them until the queue is shut down or a send fails. A message that
// cannot be framed is dropped with an error line. A failure, among them a send that made no
// progress for `heartbeat_timeout` seconds, is posted as "socket_error" unless `closed_event` is
// set, with `write_error_wait` as the wait before the next attempt. Never closes the socket.
//
// add() queues a message. On a thread that holds a SendOnThisThread, when nobody else is sending,
// debug lines are off and the socket takes the bytes at once, it also sends what waits on that
// thread: an answer made on the thread that read its request leaves without waking the writing
// thread. Whatever the socket does not take at once, and a failure, are handed to the writing
// thread, which alone waits on the socket and reports. Other threads leave their messages to the
// writing thread, which sends what waits together. Whoever sends holds the send lock from taking
// messages off the queue until their bytes are sent or handed on, so the stream keeps the queue's
// order.
class ServerWriter {
 public:
  ServerWriter(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<EventFlag> closed_event,
               std::shared_ptr<PriorityQueue> queue, std::string connection_id, double heartbeat_timeout,
               actors::Mailbox mailbox, ProtocolLogFunction protocol_logwriter, double write_error_wait);
  ServerWriter(const ServerWriter&) = delete;
  ServerWriter& operator=(const ServerWriter&) = delete;

  // The queue's errors (shut down, a key it cannot use) reach the caller; a failed send does not.
  void add(ServerMessagePayload item);
  // The writing thread's body.
  void run();
  // Shuts the queue down: the writing thread ends; add() raises from now on.
  void shutdown(const std::string& reason);

 private:
  bool send_now();
  bool take_waiting(bool debug);
  void take(const Fetched& fetched, bool debug);
  void append_framed(const ServerMessagePayload& server_message);
  bool send_at_once();
  void send_rest();
  void batch_sent(bool debug);
  void fail(const std::exception& error);
  void end_sending();

  const std::shared_ptr<net::TlsSocket> sock_;
  const std::shared_ptr<EventFlag> closed_event_;
  const std::shared_ptr<PriorityQueue> queue_;
  const std::string connection_id_;
  const double heartbeat_timeout_;
  actors::Mailbox mailbox_;
  const ProtocolLogFunction protocol_logwriter_;
  const double write_error_wait_;
  const std::shared_ptr<logs::Logger> logger_;

  // All below is under the send lock.
  std::mutex send_mutex_;
  std::string frames_;      // header + body of each message of one send, its capacity reused
  int messages_ = 0;        // framed in frames_ and not yet all sent
  std::size_t unsent_ = 0;  // frames_ from here on is still to go
  std::string event_;       // of the last message framed, for the debug lines
  std::int64_t time_to_write_start_ = 0;
  double time_write_start_ = 0;
  SendResult result_;
  SharedJson kept_payload_;  // the last shared payload framed, with its type and frame
  std::string kept_type_;
  std::string kept_frame_;
  std::exception_ptr failure_;  // of a send on an adding thread, for the writing thread to report
  bool ended_ = false;          // the writing thread is gone: nobody sends any more
  std::size_t total_bytes_ = 0;
  int sent_ = 0;
  std::map<std::string, int> discarded_;
};

// Runs a ServerWriter of these arguments on the calling thread.
void writer(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<EventFlag> closed_event,
            std::shared_ptr<PriorityQueue> queue, std::string connection_id, double heartbeat_timeout,
            actors::Mailbox mailbox, ProtocolLogFunction protocol_logwriter, double write_error_wait);

}  // namespace korvalith::client::transport
