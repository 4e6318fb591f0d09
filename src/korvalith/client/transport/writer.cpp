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
constexpr std::size_t KEPT_FRAME = 64u << 10;

thread_local int sends_on_this_thread = 0;  // SendOnThisThread objects alive on this thread

std::span<const std::uint8_t> bytes_of(const std::string& frames) {
  return {reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size()};
}

}  // namespace

bool write_delayed(std::int64_t waited_ms) { return waited_ms > Timings::WRITE_DELAY_WARNING_MS; }

ServerWriter::ServerWriter(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<EventFlag> closed_event,
                           std::shared_ptr<PriorityQueue> queue, std::string connection_id,
                           double heartbeat_timeout, actors::Mailbox mailbox,
                           ProtocolLogFunction protocol_logwriter, double write_error_wait)
    : sock_(std::move(sock)),
      closed_event_(std::move(closed_event)),
      queue_(std::move(queue)),
      connection_id_(std::move(connection_id)),
      heartbeat_timeout_(heartbeat_timeout),
      mailbox_(std::move(mailbox)),
      protocol_logwriter_(std::move(protocol_logwriter)),
      write_error_wait_(write_error_wait),
      logger_(logs::logger(loggers::SOCKET_WRITER)) {}

SendOnThisThread::SendOnThisThread() { ++sends_on_this_thread; }
SendOnThisThread::~SendOnThisThread() { --sends_on_this_thread; }
bool SendOnThisThread::here() { return sends_on_this_thread > 0; }

void ServerWriter::add(ServerMessagePayload item) {
  if (!SendOnThisThread::here()) {
    queue_->add(std::move(item));
    return;
  }
  queue_->add(std::move(item), false);
  if (!send_now()) queue_->wake_consumer();
}

// On an adding thread: false when the writing thread must go on (someone else is sending, the
// socket did not take everything, a send failed or more waits than one send carries).
bool ServerWriter::send_now() {
  std::unique_lock lock(send_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (ended_ || failure_) return true;  // the thread is gone, or already told
  // Debug lines account for each message's own send: the writing thread writes them.
  if (logger_->enabled(logs::Level::debug)) return false;
  try {
    if (messages_ > 0) {  // what an earlier adder left goes first
      if (!send_at_once()) return false;
      batch_sent(false);
    }
    if (!take_waiting(false)) return true;
    if (!send_at_once()) return false;
    batch_sent(false);
  } catch (const std::exception&) {
    failure_ = std::current_exception();
    return false;
  }
  return !queue_->have_stuff_to_do();
}

// Frames one message after the others of this send, or drops it.
void ServerWriter::take(const Fetched& fetched, bool debug) {
  const ServerMessagePayload& server_message = fetched.item;
  const std::string_view event = server_message.msg;
  if (!fetched.discarded.empty()) {
    discarded_[server_message.msg] += static_cast<int>(fetched.discarded.size());
    for (const double stale_when : fetched.discarded) {
      logger_->warning("socket stale msg        '%s' %dms old", event, ms_since(stale_when));
    }
  }
  const std::size_t start = frames_.size();
  try {
    append_framed(server_message);
  } catch (const std::exception& error) {
    // One message the server cannot be given must not stall the connection.
    logger_->error("socket dropped '%s': cannot frame it: %s", event, error.what());
    return;
  }
  ++messages_;
  time_write_start_ = monotonic();
  protocol_logwriter_(std::string_view(frames_).substr(start + HEADER_SIZE), time_write_start_,
                      CLIENT_TO_SERVER);
  time_to_write_start_ = ms_since(server_message.when, time_write_start_);
  if (debug) {
    event_ = event;
    logger_->debug("socket sending %7dB '%s' %sms", frames_.size() - start, event,
                   std::to_string(ms_since(server_message.when)));
  }
  if (write_delayed(time_to_write_start_)) {
    logger_->warning("socket write delayed    '%s' %sms", event, std::to_string(time_to_write_start_));
  }
}

// A payload shared by its sender, such as an answer prepared once, is framed once: its frame is
// kept while the writer holds the payload, so the same object cannot be another.
void ServerWriter::append_framed(const ServerMessagePayload& server_message) {
  if (!server_message.shared_payload) {
    append_frame(frames_, server_message.msg, server_message.payload);
    return;
  }
  if (server_message.shared_payload != kept_payload_ || server_message.msg != kept_type_) {
    kept_payload_.reset();
    kept_frame_.clear();
    append_frame(kept_frame_, server_message.msg, *server_message.shared_payload);
    if (kept_frame_.size() <= KEPT_FRAME) {
      kept_payload_ = server_message.shared_payload;
      kept_type_ = server_message.msg;
    }
  }
  frames_ += kept_frame_;
  if (!kept_payload_) std::string().swap(kept_frame_);
}

// Takes what waits into one send: false when nothing could be framed. What else waits goes out
// in the same send, up to a bound that keeps a message of higher priority coming meanwhile from
// waiting long: one TLS record and one system call carry many small frames. The bytes are the
// same. With debug lines a send holds one message, so that each has its own lines.
bool ServerWriter::take_waiting(bool debug) {
  frames_.clear();
  unsent_ = 0;
  messages_ = 0;
  while (messages_ == 0 || (!debug && frames_.size() < COALESCED_SEND)) {
    if (!queue_->have_stuff_to_do()) break;
    std::optional<Fetched> fetched;
    try {
      fetched = queue_->get();
    } catch (const Error&) {
      break;  // shut down: what was taken is sent, the next wait ends the thread
    }
    take(*fetched, debug);
  }
  return messages_ > 0;
}

// What is left of the send, without a wait: false when the socket would block.
bool ServerWriter::send_at_once() {
  return send_without_waiting(*sock_, bytes_of(frames_), unsent_, [](std::size_t) {});
}

// What is left of the send, waiting as long as the socket makes progress.
void ServerWriter::send_rest() {
  sock_send(*sock_, *logger_, bytes_of(frames_).subspan(unsent_), result_, 1, heartbeat_timeout_);
  unsent_ = frames_.size();
}

void ServerWriter::batch_sent(bool debug) {
  if (debug) {
    logger_->debug("socket written %7dB '%s' TTW %dms TTS %dms; %s", frames_.size(), event_,
                   time_to_write_start_, ms_since(time_write_start_), result_.to_string());
  }
  total_bytes_ += frames_.size();
  sent_ += messages_;
  messages_ = 0;
  // The buffer is reused while messages follow one another; a large one's memory is not held by
  // an idle connection.
  if (frames_.capacity() > KEPT_SEND_BUFFER && !queue_->have_stuff_to_do()) std::string().swap(frames_);
}

// Called inside the handler of the send error.
void ServerWriter::fail(const std::exception& error) {
  if (closed_event_->is_set()) {
    logger_->debug("C-%s writing thread: %s", connection_id_, error.what());
  } else {
    logger_->error("C-%s writing thread: %s", connection_id_, error.what());
  }
  if (dynamic_cast<const SocketClosedError*>(&error) == nullptr) logger_->exception("%s", error.what());
  if (!closed_event_->is_set()) {
    mailbox_.send(ClientEvents::SOCKET_ERROR,
                  SocketError{error.what(), "writing thread", connection_id_, write_error_wait_});
  }
}

void ServerWriter::shutdown(const std::string& reason) { queue_->shutdown(reason); }

void ServerWriter::end_sending() {
  std::lock_guard lock(send_mutex_);
  ended_ = true;
}

void ServerWriter::run() {
  try {
    logger_->debug("C-%s writing thread started", connection_id_);
    const double start_time = monotonic();
    for (bool more = true; more;) {
      std::optional<std::string> shut_down;
      try {
        queue_->wait_for_work();
      } catch (const QueueShutdown& signal) {
        shut_down = signal.what();
      }
      std::lock_guard lock(send_mutex_);
      more = false;
      if (failure_) {
        try {
          std::rethrow_exception(failure_);
        } catch (const std::exception& error) {
          fail(error);
        }
      } else if (shut_down) {
        logger_->info("C-%s write queue shutdown: %s", connection_id_, *shut_down);
      } else {
        try {
          const bool debug = logger_->enabled(logs::Level::debug);
          if (messages_ > 0) {  // handed on by an adder
            send_rest();
            batch_sent(debug);
          }
          while (take_waiting(debug)) {
            send_rest();
            batch_sent(debug);
          }
          more = true;
        } catch (const std::exception& error) {
          fail(error);
        }
      }
      if (!more) ended_ = true;
    }

    std::lock_guard lock(send_mutex_);
    logger_->debug("C-%s writing thread stopped after %.2fs %dmsg %dB", connection_id_,
                   monotonic() - start_time, sent_, total_bytes_);
    const int num_discarded = total(discarded_);
    if (num_discarded > 0) {
      std::string counts;
      for (const auto& [type, count] : discarded_) {
        if (!counts.empty()) counts += ", ";
        counts += fmt::format("{}x{}", type, count);
      }
      logger_->warning("C-%s discarded %s messages, %s", connection_id_, std::to_string(num_discarded),
                       counts);
    }
  } catch (const std::exception& error) {
    // The thread's top level: an unexpected error ends this thread only.
    end_sending();
    std::cerr << "Exception in writing thread C-" << connection_id_ << ": " << exception_type_name(error)
              << ": " << error.what() << std::endl;
  } catch (...) {
    end_sending();
    std::cerr << "Exception in writing thread C-" << connection_id_ << ": unknown error" << std::endl;
  }
}

void writer(std::shared_ptr<net::TlsSocket> sock, std::shared_ptr<EventFlag> closed_event,
            std::shared_ptr<PriorityQueue> queue, std::string connection_id, double heartbeat_timeout,
            actors::Mailbox mailbox, ProtocolLogFunction protocol_logwriter, double write_error_wait) {
  ServerWriter(std::move(sock), std::move(closed_event), std::move(queue), std::move(connection_id),
               heartbeat_timeout, std::move(mailbox), std::move(protocol_logwriter), write_error_wait)
      .run();
}

}  // namespace korvalith::client::transport
