#include "korvalith/client/transport/send_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "korvalith/util/clocks.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::client::transport {

ServerMessagePayload::ServerMessagePayload(std::string msg, Json payload)
    : msg(std::move(msg)), payload(std::move(payload)), when(monotonic()) {}

ServerMessagePayload::ServerMessagePayload(std::string msg, SharedJson shared_payload)
    : msg(std::move(msg)), when(monotonic()), shared_payload(std::move(shared_payload)) {
  if (!this->shared_payload) throw AssertionError("a shared payload is null");
}

std::string ServerMessagePayload::to_string() const { return msg + ":" + body().dump(); }

Json get_msg(const ServerMessagePayload& server_message) { return server_message.msg; }

Json scales_data(const ServerMessagePayload& server_message) {
  const Json& payload = server_message.body();
  if (!payload.is_object()) {
    throw TypeError(std::string("scales data payload is a ") + payload.type_name() + ", not an object");
  }
  auto found = payload.find("connectionUuid");
  if (found == payload.end()) throw KeyError("'connectionUuid'");
  return *found;
}

namespace {

// Type-tagged and length-prefixed, so that distinct values never share a text.
void append_canonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) {
        throw ValueError(
            fmt::format("a send-queue key must not hold {}", std::isnan(number) ? "NaN" : "an infinity"));
      }
      out += '#';
      // A whole number is the integer it equals, as integers compare equal to it.
      if (number == std::trunc(number) && number >= -9223372036854775808.0 &&
          number < 9223372036854775808.0) {
        out += std::to_string(static_cast<std::int64_t>(number));
      } else if (number == std::trunc(number) && number > 0 && number < 18446744073709551616.0) {
        out += std::to_string(static_cast<std::uint64_t>(number));
      } else {
        out += fmt::format("{}", number);  // the shortest text that reads back as this double
      }
      return;
    }
    case Json::value_t::number_integer:
      out += '#';
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += '#';
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      out += fmt::format("s{}:", text.size());
      out += text;
      return;
    }
    case Json::value_t::array:
      out += '[';
      for (const Json& element : value) {
        append_canonical(out, element);
        out += ',';
      }
      out += ']';
      return;
    case Json::value_t::object:
      out += '{';
      for (const auto& [name, element] : value.items()) {
        out += fmt::format("s{}:", name.size());
        out += name;
        append_canonical(out, element);
        out += ',';
      }
      out += '}';
      return;
    case Json::value_t::boolean: out += value.get<bool>() ? 't' : 'f'; return;
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      out += fmt::format("b{}:", bytes.size());
      out.append(bytes.begin(), bytes.end());
      return;
    }
    default:  // null, discarded
      out += 'n';
      return;
  }
}

}  // namespace

std::string canonical_key(const Json& key) {
  std::string out;
  append_canonical(out, key);
  return out;
}

// --- FifoQueue

void FifoQueue::add(ServerMessagePayload item) { deque_.push_back(std::move(item)); }

Fetched FifoQueue::get() {
  if (deque_.empty()) throw IndexError("pop from an empty deque");
  Fetched out{std::move(deque_.front()), {}};
  deque_.pop_front();
  return out;
}

std::vector<ServerMessagePayload> FifoQueue::get_all(std::optional<bool> retain) const {
  if (!retain.value_or(retain_)) return {};
  return {deque_.begin(), deque_.end()};
}

// --- UniqueKeyQueue

UniqueKeyQueue::UniqueKeyQueue(KeyFn key_fn, bool retain) : key_fn_(std::move(key_fn)), retain_(retain) {}

void UniqueKeyQueue::add(ServerMessagePayload item) {
  std::string key = canonical_key(key_fn_(item));
  auto found = messages_.find(key);
  if (found != messages_.end()) {
    // A peer that stops reading must not make superseded payloads pile up until get().
    Waiting& waiting = found->second;
    waiting.superseded.push_back(waiting.newest.when);
    waiting.newest = std::move(item);
    return;
  }
  message_ordering_.push_back(key);
  try {
    messages_.emplace(std::move(key), Waiting{std::move(item), {}});
  } catch (...) {
    message_ordering_.pop_back();
    throw;
  }
}

Fetched UniqueKeyQueue::get() {
  if (message_ordering_.empty()) throw IndexError("pop from an empty deque");
  auto node = messages_.extract(message_ordering_.front());
  message_ordering_.pop_front();
  Waiting& waiting = node.mapped();
  return Fetched{std::move(waiting.newest), std::move(waiting.superseded)};
}

std::vector<ServerMessagePayload> UniqueKeyQueue::get_all(std::optional<bool> retain) const {
  if (!retain.value_or(retain_)) return {};
  std::vector<ServerMessagePayload> out;
  out.reserve(message_ordering_.size());
  for (const std::string& key : message_ordering_) out.push_back(messages_.at(key).newest);
  return out;
}

// --- PriorityQueue

PriorityQueue::PriorityQueue(const PriorityTable& standard_priorities, int default_priority,
                             std::optional<bool> retain)
    : retain_(retain), default_priority_(default_priority) {
  // The default sub-queue never retains, whatever the queue's own setting.
  new_queue(std::nullopt, default_priority, SubQueueKind::Fifo, SubQueueArgs{nullptr, false});
  for (const auto& [msg, row] : standard_priorities) new_queue(msg, row.priority, row.init, row.init_args);
}

void PriorityQueue::new_queue(const std::optional<std::string>& msg, int priority, SubQueueKind init,
                              const SubQueueArgs& init_args) {
  if (queues_.contains(priority)) {
    throw RuntimeError(fmt::format("queue with priority {} already exists", priority));
  }
  if (msg && lookup_priority_.contains(*msg)) throw RuntimeError(fmt::format("msg {} already defined", *msg));
  if (msg) lookup_priority_.emplace(*msg, priority);
  std::unique_ptr<SubQueue> queue;
  if (init == SubQueueKind::Fifo) {
    queue = std::make_unique<FifoQueue>(init_args.retain);
  } else {
    if (!init_args.key_fn) throw AssertionError("a unique-key queue needs a key function");
    queue = std::make_unique<UniqueKeyQueue>(init_args.key_fn, init_args.retain);
  }
  queues_.emplace(priority, std::move(queue));
}

void PriorityQueue::check_not_shutdown() const {
  if (is_shutdown()) {
    // The reason is stored before the flag is set, so it is visible here.
    throw RuntimeError(fmt::format("Queue already shutdown {}", text_or_none(shutdown_reason_)));
  }
}

std::optional<std::string> PriorityQueue::shutdown_reason() const {
  if (!is_shutdown()) return std::nullopt;
  return shutdown_reason_;
}

void PriorityQueue::add(ServerMessagePayload item, bool wake_consumer) {
  check_not_shutdown();
  {
    std::lock_guard data(data_lock_);
    auto found = lookup_priority_.find(item.msg);
    int priority = found == lookup_priority_.end() ? default_priority_ : found->second;
    // A failing key function leaves the queue as it was.
    queues_.at(priority)->add(std::move(item));
    lookup_order_.insert(priority);
  }
  if (wake_consumer) notify_waiting();
}

void PriorityQueue::notify_waiting() {
  // A consumer counts itself under the condition's lock before it tests for work (which takes
  // _data_lock), so one that found nothing is seen here: no wake-up is lost by skipping the lock
  // when nobody waits.
  if (waiting_.load(std::memory_order_acquire) == 0) return;
  // Taking the lock once orders this after the consumer's test; notified after it is let go,
  // the consumer does not wake only to wait for the lock.
  { std::lock_guard condition(work_to_do_mutex_); }
  work_to_do_condition_.notify_one();
}

void PriorityQueue::wake_consumer() {
  {
    std::lock_guard data(data_lock_);
    woken_ = true;
  }
  notify_waiting();
}

bool PriorityQueue::work_or_woken() {
  if (is_shutdown()) return true;
  std::lock_guard data(data_lock_);
  const bool ready = woken_ || !lookup_order_.empty();
  woken_ = false;  // waiting items answer a wake-up too
  return ready;
}

void PriorityQueue::wait_for_work() {
  if (!work_or_woken()) {
    std::unique_lock condition(work_to_do_mutex_);
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    while (!work_or_woken()) work_to_do_condition_.wait(condition);
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (is_shutdown()) throw QueueShutdown(text_or_none(shutdown_reason_));
}

Fetched PriorityQueue::get() {
  check_not_shutdown();
  std::lock_guard data(data_lock_);
  if (lookup_order_.empty()) throw IndexError("Nothing to fetch");
  auto smallest = lookup_order_.begin();
  SubQueue& queue = *queues_.at(*smallest);
  Fetched out = queue.get();
  if (queue.size() == 0) lookup_order_.erase(smallest);
  return out;
}

Fetched PriorityQueue::get_wait(std::optional<double> timeout) {
  check_not_shutdown();
  if (!have_stuff_to_do()) {
    std::unique_lock condition(work_to_do_mutex_);
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    while (!have_stuff_to_do()) {
      if (timeout) {
        work_to_do_condition_.wait_for(condition, std::chrono::duration<double>(*timeout));
      } else {
        work_to_do_condition_.wait(condition);
      }
    }
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (is_shutdown()) throw QueueShutdown(text_or_none(shutdown_reason_));
  return get();
}

void PriorityQueue::shutdown(const std::string& reason) {
  // Checked and stored under the condition's lock, so two racing shutdowns cannot both store.
  std::lock_guard condition(work_to_do_mutex_);
  check_not_shutdown();
  shutdown_reason_ = reason;
  is_shutdown_.store(true, std::memory_order_release);
  work_to_do_condition_.notify_all();
}

bool PriorityQueue::have_stuff_to_do() const {
  if (is_shutdown()) return true;
  std::lock_guard data(data_lock_);
  return !lookup_order_.empty();
}

std::size_t PriorityQueue::size() const {
  std::lock_guard data(data_lock_);
  std::size_t total = 0;
  for (int priority : lookup_order_) total += queues_.at(priority)->size();
  return total;
}

std::vector<ServerMessagePayload> PriorityQueue::get_all(std::optional<bool> retain) const {
  std::lock_guard data(data_lock_);
  if (!retain) retain = retain_;
  std::vector<ServerMessagePayload> out;
  for (const auto& [priority, queue] : queues_) {
    auto items = queue->get_all(retain);
    out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  return out;
}

QueueStats PriorityQueue::stats(const std::function<std::size_t(const ServerMessagePayload&)>& len_fn,
                                std::optional<bool> retain) const {
  std::vector<ServerMessagePayload> remaining = get_all(retain);
  QueueStats out;
  if (remaining.empty()) {
    out.length = 0;
    return out;
  }
  double earliest = remaining.front().when;
  double latest = earliest;
  for (const auto& item : remaining) {
    auto counted = std::find_if(out.counts.begin(), out.counts.end(),
                                [&](const auto& entry) { return entry.first == item.msg; });
    if (counted == out.counts.end()) {
      out.counts.emplace_back(item.msg, 1);
    } else {
      ++counted->second;
    }
    earliest = std::min(earliest, item.when);
    latest = std::max(latest, item.when);
  }
  out.spread = latest - earliest;
  if (len_fn) {
    std::size_t length = 0;
    for (const auto& item : remaining) length += len_fn(item);
    out.length = length;
  }
  return out;
}

std::shared_ptr<PriorityQueue> make_server_send_queue() {
  const PriorityTable standard_priorities = {
      {"printjob.status", {1, SubQueueKind::Fifo, {nullptr, true}}},
      {"scales.data", {3, SubQueueKind::UniqueKey, {scales_data, false}}},
      {"list.printers", {4, SubQueueKind::UniqueKey, {get_msg, false}}},
      {"list.systemInfo", {5, SubQueueKind::UniqueKey, {get_msg, false}}},
      {"HEARTBEAT", {9, SubQueueKind::UniqueKey, {get_msg, false}}},
  };
  return std::make_shared<PriorityQueue>(standard_priorities, 2);
}

}  // namespace korvalith::client::transport
