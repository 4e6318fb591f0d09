#include "korvalith/client/transport/writer.hpp"

#include <exception>
#include <iostream>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "korvalith/client/transport/definitions.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::client::transport {

namespace detail {

std::string number_text(double value) { return fmt::format("{}", value); }

}  // namespace detail

std::string SendResult::to_string() const {
  std::string out = fmt::format("({}, [", total_sent_bytes);
  for (std::size_t i = 0; i < write_stats.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", write_stats[i].first, write_stats[i].second);
  }
  return out + "])";
}

namespace {

int total(const std::map<std::string, int>& counts) {
  int sum = 0;
  for (const auto& [type, count] : counts) sum += count;
  return sum;
}

constexpr std::size_t KEPT_SEND_BUFFER = 256u << 10;
constexpr std::size_t COALESCED_SEND = 64u << 10;

}  // namespace

bool write_delayed(std::int64_t waited_ms) { return waited_ms > Timings::WRITE_DELAY_WARNING_MS; }

void writer(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<EventFlag> closed_event,
            std::shared_ptr<PriorityQueue> queue, std::string connection_id, double heartbeat_timeout,
            actors::Mailbox mailbox, ProtocolLogFunction protocol_logwriter, double write_error_wait) {
  try {
    auto logger = logs::logger(loggers::SOCKET_WRITER);
    logger->debug("C-%s writing thread started", connection_id);
    std::size_t total_bytes = 0;
    const double start_time = monotonic();
    int sent = 0;
    std::map<std::string, int> discarded;
    std::string frames;  // header + body of each message of one send, its capacity reused
    SendResult result;

    // Called inside the handler of the send error.
    auto fail = [&](const std::exception& error) {
      if (closed_event->is_set()) {
        logger->debug("C-%s writing thread: %s", connection_id, error.what());
      } else {
        logger->error("C-%s writing thread: %s", connection_id, error.what());
      }
      if (dynamic_cast<const SocketClosedError*>(&error) == nullptr) logger->exception("%s", error.what());
      if (!closed_event->is_set()) {
        mailbox.send(ClientEvents::SOCKET_ERROR,
                     SocketError{error.what(), "writing thread", connection_id, write_error_wait});
      }
    };

    bool debug = false;
    int messages = 0;  // in `frames`
    // Of the last message framed: a send holds one message only when debug lines are written.
    std::string_view event;
    std::int64_t time_to_write_start = 0;
    double time_write_start = 0;
    // Frames one message after the others of this send, or drops it.
    auto take = [&](const Fetched& fetched) {
      const ServerMessagePayload& server_message = fetched.item;
      event = server_message.msg;
      if (!fetched.discarded.empty()) {
        discarded[server_message.msg] += static_cast<int>(fetched.discarded.size());
        for (const double stale_when : fetched.discarded) {
          logger->warning("socket stale msg        '%s' %dms old", event, ms_since(stale_when));
        }
      }
      const double when = server_message.when;
      const std::size_t start = frames.size();
      try {
        append_frame(frames, server_message.msg, server_message.body());
      } catch (const std::exception& error) {
        // One message the server cannot be given must not stall the connection.
        logger->error("socket dropped '%s': cannot frame it: %s", event, error.what());
        return;
      }
      ++messages;
      time_write_start = monotonic();
      protocol_logwriter(std::string_view(frames).substr(start + HEADER_SIZE), time_write_start,
                         CLIENT_TO_SERVER);
      time_to_write_start = ms_since(when, time_write_start);
      if (debug) {
        logger->debug("socket sending %7dB '%s' %sms", frames.size() - start, event,
                      std::to_string(ms_since(when)));
      }
      if (write_delayed(time_to_write_start)) {
        logger->warning("socket write delayed    '%s' %sms", event, std::to_string(time_to_write_start));
      }
    };

    std::optional<Fetched> fetched;
    while (true) {
      try {
        fetched = queue->get_wait(std::nullopt);
      } catch (const QueueShutdown& signal) {
        logger->info("C-%s write queue shutdown: %s", connection_id, signal.what());
        break;
      } catch (const RuntimeError&) {
        // Shut down between two messages: as ordinary an end as a shutdown while waiting.
        if (!queue->is_shutdown()) throw;
        logger->info("C-%s write queue shutdown: %s", connection_id, text_or_none(queue->shutdown_reason()));
        break;
      }
      frames.clear();
      messages = 0;
      debug = logger->enabled(logs::Level::debug);
      take(*fetched);
      // What else waits goes out in the same send, up to a bound that keeps a message of higher
      // priority coming meanwhile from waiting long: one TLS record and one system call carry many
      // small frames. The bytes are the same. Debug lines account for each message's own send.
      while (!debug && frames.size() < COALESCED_SEND && queue->have_stuff_to_do()) {
        try {
          fetched = queue->get();
        } catch (const RuntimeError&) {
          break;  // shut down: what was taken is sent, the next wait ends the thread
        }
        take(*fetched);
      }
      if (messages == 0) {
        fetched.reset();
        continue;
      }
      const std::span<const std::uint8_t> send_bytearray(reinterpret_cast<const std::uint8_t*>(frames.data()),
                                                         frames.size());
      const std::size_t num_bytes_to_send = send_bytearray.size();
      try {
        sock_send(*sock, *logger, send_bytearray, result, 1, heartbeat_timeout);
      } catch (const std::exception& error) {
        fail(error);
        break;
      }
      if (debug) {
        logger->debug("socket written %7dB '%s' TTW %dms TTS %dms; %s", num_bytes_to_send, event,
                      time_to_write_start, ms_since(time_write_start), result.to_string());
      }
      fetched.reset();  // a large payload is not held while waiting for the next
      total_bytes += num_bytes_to_send;
      sent += messages;
      // The buffer is reused while messages follow one another; a large one's memory is not held
      // by an idle connection.
      if (frames.capacity() > KEPT_SEND_BUFFER && !queue->have_stuff_to_do()) std::string().swap(frames);
    }

    logger->debug("C-%s writing thread stopped after %.2fs %dmsg %dB", connection_id,
                  monotonic() - start_time, sent, total_bytes);
    const int num_discarded = total(discarded);
    if (num_discarded > 0) {
      std::string counts;
      for (const auto& [type, count] : discarded) {
        if (!counts.empty()) counts += ", ";
        counts += fmt::format("{}x{}", type, count);
      }
      logger->warning("C-%s discarded %s messages, %s", connection_id, std::to_string(num_discarded), counts);
    }
  } catch (const std::exception& error) {
    // The thread's top level: an unexpected error ends this thread only.
    std::cerr << "Exception in writing thread C-" << connection_id << ": " << exception_type_name(error)
              << ": " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "Exception in writing thread C-" << connection_id << ": unknown error" << std::endl;
  }
}

}  // namespace korvalith::client::transport
