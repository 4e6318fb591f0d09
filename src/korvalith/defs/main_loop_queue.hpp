#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "korvalith/defs/disconnected.hpp"
#include "korvalith/world/exit_codes.hpp"

namespace korvalith::defs {

// What reaches the runner on the main thread: the client gave up connecting, or an exit request.
using MainLoopItem = std::variant<Disconnected, world::Exit>;

// Unbounded queue from the agents to the runner; safe from any thread. Besides the blocking
// gets, it offers a descriptor that is readable while items wait, so that the runner can sleep
// on the queue and the signal pipe at once, with no time-out.
class MainLoopQueue {
 public:
  MainLoopQueue();
  ~MainLoopQueue();
  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;

  // Never blocks.
  void put(MainLoopItem item);
  // Waits up to `timeout` seconds for the oldest item; none when the time ran out.
  std::optional<MainLoopItem> get(double timeout);
  // Waits for the oldest item as long as it takes.
  MainLoopItem get();
  bool empty() const;

  // Readable (poll POLLIN) from the put that fills the empty queue until a get empties it again.
  // Owned by the queue; read nothing from it.
  int wake_fd() const { return wake_[0]; }

 private:
  MainLoopItem pop_locked();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<MainLoopItem> items_;
  int wake_[2] = {-1, -1};  // a pipe: one byte in it while items wait
};

}  // namespace korvalith::defs
