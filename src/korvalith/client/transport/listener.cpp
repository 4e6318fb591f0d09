#include "korvalith/client/transport/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "korvalith/client/transport/definitions.hpp"
#include "korvalith/client/transport/writer.hpp"
#include "korvalith/net/errors.hpp"
#include "korvalith/util/clocks.hpp"
#include "korvalith/util/compose.hpp"
#include "korvalith/util/escape.hpp"
#include "korvalith/util/json.hpp"

namespace korvalith::client::transport {

namespace {

// A float as the jitter history shows it: "20.0", "-3.25".
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::string list_text(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += float_text(values[i]);
  }
  return out + "]";
}

}  // namespace

namespace detail {

double round_decimal(double value, int digits) {
  // printf rounds the exact binary value correctly; scaling by a power of ten first would not.
  char text[512];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return std::strtod(text, nullptr);
}

}  // namespace detail

JitterStats calculate_jitter_stats(const std::vector<double>& history) {
  if (history.empty()) throw AssertionError("jitter history is empty");
  const std::size_t n = history.size();
  std::vector<double> history_sorted = history;
  std::sort(history_sorted.begin(), history_sorted.end());
  const std::size_t index_5 = n * 5 / 100;
  // For fewer than 20 entries this is -1: the last entry, counted from the end.
  const long index_95 = static_cast<long>(n * 95 / 100) - 1;
  JitterStats stats;
  stats.max = history_sorted.back();
  stats.min = history_sorted.front();
  double magnitude = 0;
  for (double value : history) magnitude += std::fabs(value);
  stats.mean = magnitude / static_cast<double>(n);
  stats.percentiles = {history_sorted[index_5],
                       history_sorted[index_95 < 0 ? n + index_95 : static_cast<std::size_t>(index_95)]};
  stats.text = fmt::sprintf("mean %2.1f%% in range [%+2.1f, %+2.1f]; 95 percentile [%+2.1f, %+2.1f]",
                            stats.mean, stats.min, stats.max, stats.percentiles[0], stats.percentiles[1]);
  return stats;
}

std::uint32_t read_frame_header(std::span<const std::uint8_t> data) {
  const std::uint32_t length = read_header(data);
  if (length > MAX_FRAME_BODY) {
    throw ValueError(
        fmt::format("invalid header: a body of {} bytes is over the limit of {}", length, MAX_FRAME_BODY));
  }
  return length;
}

SocketReader::SocketReader(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<logs::Logger> logger_,
                           double heartbeat_timeout_, double socket_read_interval_)
    : logger(std::move(logger_)), socket(std::move(sock)) {
  socket->set_blocking(false);
  heartbeat_timeout = heartbeat_timeout_;
  socket_read_interval = socket_read_interval_;
  last_recieve = monotonic();
}

void SocketReader::make_room(std::size_t want) {
  if (read_offset_ == filled_) {
    read_offset_ = filled_ = 0;
    // A large body once read does not keep its memory for the rest of the connection.
    if (recieved_.size() > MAX_RESERVE + RECV_SIZE) Bytes().swap(recieved_);
  }
  if (recieved_.size() - filled_ >= want) return;
  const std::size_t live = filled_ - read_offset_;
  if (read_offset_ > 0 && read_offset_ >= live) {
    std::memmove(recieved_.data(), recieved_.data() + read_offset_, live);
    read_offset_ = 0;
    filled_ = live;
    if (recieved_.size() - filled_ >= want) return;
  }
  recieved_.resize(std::max(recieved_.size() * 2, filled_ + want));
}

Bytes SocketReader::read_from_socket(std::size_t n) {
  const std::size_t ahead = std::min(n, MAX_RESERVE);
  if (buffered() < ahead) make_room(ahead - buffered() + RECV_SIZE);
  while (buffered() < n) {
    select_start = monotonic();
    if (frame_overdue(*select_start)) heartbeat_timed_out();
    if (spinning_) {
      if (spin_for_bytes()) continue;
      select_start = monotonic();
    }
    bool readable = false;
    try {
      readable = socket->wait_readable(socket_read_interval);
    } catch (const net::InvalidSocketError&) {
      throw SocketClosedError("connection closed");
    } catch (const OsError&) {
      if (is_socket_not_ok(*socket)) throw SocketClosedError("connection closed");
      throw;
    }
    if (is_socket_not_ok(*socket)) throw SocketClosedError("connection closed");
    if (readable) {
      const bool got = drain_socket() > 0;
      spinning_ = got && monotonic() - *select_start < SPIN_TIME;
    } else {
      check_heartbeat();
    }
  }
  const auto first = recieved_.begin() + static_cast<long>(read_offset_);
  Bytes returning(first, first + static_cast<long>(n));
  read_offset_ += n;
  return returning;
}

Bytes SocketReader::read_body(std::size_t n) {
  frame_started = monotonic();
  try {
    Bytes body = read_from_socket(n);
    frame_started.reset();
    return body;
  } catch (...) {
    frame_started.reset();
    throw;
  }
}

std::size_t SocketReader::drain_socket() {
  std::size_t bytes_read = 0;
  while (true) {
    make_room(RECV_SIZE);
    std::optional<std::size_t> got;
    try {
      got = socket->try_recv(std::span<std::uint8_t>(recieved_.data() + filled_, RECV_SIZE));
    } catch (const net::InvalidSocketError&) {
      throw SocketClosedError("connection closed");
    } catch (const OsError& error) {
      if (error.error_number() == ECONNRESET) throw SocketClosedError("remote reset the connection");
      if (is_socket_not_ok(*socket)) throw SocketClosedError("connection closed");
      throw;
    }
    // Bytes that came before the end are handed out first; the next receive reports the end
    // again, so a server's last frame before closing is not lost.
    if (!got) return bytes_read;
    if (*got == 0) {
      if (bytes_read > 0) return bytes_read;
      throw SocketClosedError("remote closed the connection");
    }
    bytes_read += _recieved(*got);
    // A short read emptied the TLS record and nothing is read ahead: what else came waits in the
    // socket, where the next poll sees it; asking again would mostly find nothing.
    if (*got < RECV_SIZE) return bytes_read;
  }
}

bool SocketReader::spin_for_bytes() {
  const double until = monotonic() + SPIN_TIME;
  do {
    if (drain_socket() > 0) return true;
  } while (monotonic() < until);
  spinning_ = false;
  return false;
}

std::size_t SocketReader::_recieved(std::size_t count) {
  last_recieve = monotonic();
  filled_ += count;
  return count;
}

bool SocketReader::frame_overdue(double now) const {
  return frame_started && now - *frame_started > heartbeat_timeout;
}

void SocketReader::heartbeat_timed_out() {
  std::vector<double> first(
      jitter_history.begin(),
      jitter_history.begin() + static_cast<long>(std::min<std::size_t>(20, jitter_history.size())));
  logger->debug("socket recv() jitter: %s", list_text(first));
  throw HeartbeatError(fmt::format("server->client heartbeat timeout after {}s", heartbeat_timeout));
}

void SocketReader::check_heartbeat() {
  const double select_end = monotonic();
  const double time_since_last_recv = select_end - last_recieve;
  if ((select_start && select_end < *select_start) || time_since_last_recv < 0) return;
  jitter_count += 1;
  const double waited = select_end - select_start.value_or(select_end);
  const double jitter = socket_read_interval - waited;
  const double jitter_percent = detail::round_decimal(jitter * 100 / socket_read_interval, 2);
  jitter_history.push_back(jitter_percent);
  if (std::fabs(jitter_percent) > 15) {
    logger->info("socket recv jitter #%d %+2.3fs %+2.1f%%", jitter_count, jitter, jitter_percent);
  }
  if (jitter_count % 20 == 0) {
    JitterStats jitter_stats = calculate_jitter_stats(jitter_history);
    if (jitter_history.size() > 20) jitter_history.resize(20);
    logger->debug("socket recv() jitter: %s", jitter_stats.text);
  }
  if (time_since_last_recv > heartbeat_timeout || frame_overdue(select_end)) heartbeat_timed_out();
}

void listen(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<EventFlag> closed_event,
            std::string connection_id, double heartbeat_timeout, actors::Mailbox mailbox,
            ProtocolLogFunction protocol_logwriter, double heartbeat_error_wait, double socket_error_wait) {
  try {
    // Answers made while a server message is handled on this thread are sent from it.
    const SendOnThisThread answers_here;
    auto logger = logs::logger(loggers::SOCKET_LISTENER);
    logger->debug("C-%s listening thread started", connection_id);
    const double start_time = monotonic();

    auto fail = [&](const std::exception& error, double retry_interval) {
      if (closed_event->is_set()) {
        logger->debug("C-%s listening thread %s", connection_id, error.what());
      } else {
        logger->error("C-%s listening thread %s", connection_id, error.what());
      }
      if (!closed_event->is_set()) {
        mailbox.send(ClientEvents::SOCKET_ERROR,
                     SocketError{error.what(), "listening thread", connection_id, retry_interval});
      }
    };

    SocketReader socket_reader(sock, logger, heartbeat_timeout);
    // One call reads one frame: 8 header bytes, their length check, the body, its decoding.
    auto protocol = compose(
        read_message, [&socket_reader](std::size_t n) { return socket_reader.read_body(n); },
        read_frame_header, std::make_tuple(std::ref(socket_reader), HEADER_SIZE));
    long total_messages = 0;
    std::size_t total_bytes = 0;
    while (true) {
      total_messages += 1;
      std::optional<DecodedMessage> message;
      try {
        message = protocol();
        const Bytes& data = message->data;
        protocol_logwriter(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                           monotonic(), SERVER_TO_CLIENT);
        total_bytes += data.size();
      } catch (const HeartbeatError& error) {
        fail(error, heartbeat_error_wait);
        break;
      } catch (const SocketClosedError& error) {
        fail(error, socket_error_wait);
        break;
      } catch (const std::exception& error) {
        logger->exception("%s", error.what());
        fail(error, socket_error_wait);
        break;
      }
      if (logger->enabled(logs::Level::debug)) {
        logger->debug("socket received %6dB '%s'", message->data.size(),
                      escape_controls(json_text(message->type)));
      }
      if (message->type == ClientEvents::HEARTBEAT) continue;
      Json server_message = Json::object();
      server_message["event"] = std::move(message->type);
      server_message["payload"] = std::move(message->payload);
      server_message["connection_id"] = connection_id;
      // Shared, not owned: the client agent publishes it on to the subscribers without a copy.
      mailbox.send(SERVER_MESSAGE, SharedJson(std::make_shared<const Json>(std::move(server_message))));
    }
    logger->debug("C-%s listening thread stopped after %.2fs %dmsg %dB", connection_id,
                  monotonic() - start_time, total_messages, total_bytes);
  } catch (const std::exception& error) {
    // The thread's top level: an unexpected error ends this thread only.
    std::cerr << "Exception in listening thread C-" << connection_id << ": " << exception_type_name(error)
              << ": " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "Exception in listening thread C-" << connection_id << ": unknown error" << std::endl;
  }
}

}  // namespace korvalith::client::transport
