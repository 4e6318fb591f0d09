#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/world/exit_codes.hpp"

namespace korvalith::defs {

// What reaches the runner on the main thread: the client gave up connecting, or an exit request.
using MainLoopItem = std::variant<client::connection::Disconnected, world::Exit>;

// Unbounded queue from the agents to the runner; safe from any thread.
class MainLoopQueue {
 public:
  // Never blocks.
  void put(MainLoopItem item);
  // Waits up to `timeout` seconds for the oldest item; none when the time ran out.
  std::optional<MainLoopItem> get(double timeout);
  // Waits for the oldest item as long as it takes.
  MainLoopItem get();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<MainLoopItem> items_;
};

}  // namespace korvalith::defs
