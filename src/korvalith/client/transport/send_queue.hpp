#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvalith/client/transport/errors.hpp"
#include "korvalith/util/types.hpp"

// The connection's send queue: one sub-queue per priority, lower numbers served first. FIFO
// sub-queues send every item; unique-key sub-queues send only the newest pending item of a key
// and hand the older ones back as discarded.
namespace korvalith::client::transport {

// One message waiting to be sent, stamped with the monotonic clock when made. Its payload is its
// own (`payload`) or shared with whoever made it (`shared_payload`, then `payload` is unused), so
// that an answer prepared once goes out without a copy; body() reads whichever it is.
struct ServerMessagePayload {
  ServerMessagePayload(std::string msg, Json payload);
  ServerMessagePayload(std::string msg, Json payload, double when)
      : msg(std::move(msg)), payload(std::move(payload)), when(when) {}
  ServerMessagePayload(std::string msg, SharedJson shared_payload);

  std::string msg;
  Json payload;
  double when;
  SharedJson shared_payload;

  const Json& body() const { return shared_payload ? *shared_payload : payload; }
  // "msg:payload"
  std::string to_string() const;
  bool operator==(const ServerMessagePayload& other) const {
    return msg == other.msg && body() == other.body() && when == other.when;
  }
};

// The item to send and the creation times of the older items of its key that it superseded
// (oldest first). Those items were dropped when their successors came; they were of the item's
// type, since a keyed sub-queue serves one message type.
struct Fetched {
  ServerMessagePayload item;
  std::vector<double> discarded;
};

using KeyFn = std::function<Json(const ServerMessagePayload&)>;

// Key functions: one key per message type, or one per scales connection.
Json get_msg(const ServerMessagePayload& server_message);
Json scales_data(const ServerMessagePayload& server_message);

// The one form by which keys compare and hash: values that compare equal give the same text
// (a parsed 1, a built 1 and 1.0 alike). A key holding NaN or an infinity has none: ValueError.
std::string canonical_key(const Json& key);

class SubQueue {
 public:
  virtual ~SubQueue() = default;
  virtual void add(ServerMessagePayload item) = 0;
  virtual Fetched get() = 0;
  // Unset means the sub-queue's own retain setting.
  virtual std::vector<ServerMessagePayload> get_all(std::optional<bool> retain) const = 0;
  virtual std::size_t size() const = 0;
};

class FifoQueue final : public SubQueue {
 public:
  explicit FifoQueue(bool retain = false) : retain_(retain) {}
  void add(ServerMessagePayload item) override;
  Fetched get() override;
  std::vector<ServerMessagePayload> get_all(std::optional<bool> retain) const override;
  std::size_t size() const override { return deque_.size(); }

 private:
  std::deque<ServerMessagePayload> deque_;
  bool retain_;
};

class UniqueKeyQueue final : public SubQueue {
 public:
  explicit UniqueKeyQueue(KeyFn key_fn, bool retain = false);
  // Drops the key's waiting item, if any, keeping only its creation time for get().
  void add(ServerMessagePayload item) override;
  Fetched get() override;
  std::vector<ServerMessagePayload> get_all(std::optional<bool> retain) const override;
  std::vector<ServerMessagePayload> get_all() const { return get_all(std::nullopt); }
  // Counts waiting keys, not items.
  std::size_t size() const override { return message_ordering_.size(); }

 private:
  struct Waiting {
    ServerMessagePayload newest;
    std::vector<double> superseded;  // creation times of the dropped items, oldest first
  };
  KeyFn key_fn_;
  bool retain_;
  std::unordered_map<std::string, Waiting> messages_;  // by canonical key
  std::deque<std::string> message_ordering_;
};

enum class SubQueueKind { Fifo, UniqueKey };

struct SubQueueArgs {
  KeyFn key_fn;  // UniqueKey only
  bool retain = false;
};

struct PriorityRow {
  int priority;
  SubQueueKind init;
  SubQueueArgs init_args;
};

// Message type -> its row.
using PriorityTable = std::vector<std::pair<std::string, PriorityRow>>;

// Raised by get_wait and wait_for_work when the queue is shut down while waiting; its text is the reason.
class QueueShutdown : public Error {
 public:
  using Error::Error;
};

struct QueueStats {
  std::vector<std::pair<std::string, std::size_t>> counts;  // message type -> items, first seen first
  double spread = 0;                                        // seconds between oldest and newest
  std::optional<std::size_t> length;                        // unset without a length function
};

class PriorityQueue {
 public:
  explicit PriorityQueue(const PriorityTable& standard_priorities, int default_priority = 2,
                         std::optional<bool> retain = std::nullopt);
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;

  // `wake_consumer` false: a consumer waiting is not told (the adder sends it itself, or calls
  // wake_consumer() when it leaves the item).
  void add(ServerMessagePayload item, bool wake_consumer = true);
  // Without waiting; IndexError "Nothing to fetch" when empty.
  Fetched get();
  // Returns only when there is work or the queue is shut down (QueueShutdown); `timeout` only
  // paces the re-tests. Unset waits for a notification.
  Fetched get_wait(std::optional<double> timeout = 0.1);
  void shutdown(const std::string& reason);
  // Waits, taking nothing, until there is an item or wake_consumer() was called since the last
  // return; QueueShutdown when the queue is shut down.
  void wait_for_work();
  // Ends one wait_for_work now, or the next one at once.
  void wake_consumer();

  std::vector<ServerMessagePayload> get_all(std::optional<bool> retain = std::nullopt) const;
  QueueStats stats(const std::function<std::size_t(const ServerMessagePayload&)>& len_fn = nullptr,
                   std::optional<bool> retain = true) const;
  bool have_stuff_to_do() const;
  std::size_t size() const;
  bool is_shutdown() const { return is_shutdown_.load(std::memory_order_acquire); }
  std::optional<std::string> shutdown_reason() const;

 private:
  void check_not_shutdown() const;
  void notify_waiting();
  bool work_or_woken();
  void new_queue(const std::optional<std::string>& msg, int priority, SubQueueKind init,
                 const SubQueueArgs& init_args);

  std::optional<std::string> shutdown_reason_;
  std::optional<bool> retain_;
  int default_priority_;
  std::unordered_map<std::string, int> lookup_priority_;
  std::map<int, std::unique_ptr<SubQueue>> queues_;
  std::set<int> lookup_order_;
  bool woken_ = false;  // under data_lock_
  mutable std::mutex data_lock_;
  mutable std::mutex work_to_do_mutex_;
  std::condition_variable work_to_do_condition_;
  std::atomic<bool> is_shutdown_{false};
  std::atomic<int> waiting_{0};  // consumers inside a wait loop (get_wait, wait_for_work)
};

// The send queue of one connection, with the fixed priority table.
std::shared_ptr<PriorityQueue> make_server_send_queue();

}  // namespace korvalith::client::transport
