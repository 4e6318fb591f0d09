#include "korvalith/defs/main_loop_queue.hpp"

#include <chrono>

namespace korvalith::defs {

void MainLoopQueue::put(MainLoopItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

std::optional<MainLoopItem> MainLoopQueue::get(double timeout) {
  std::unique_lock lock(mutex_);
  const auto wait = std::chrono::duration<double>(timeout < 0 ? 0 : timeout);
  if (!ready_.wait_for(lock, wait, [this] { return !items_.empty(); })) return std::nullopt;
  MainLoopItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

MainLoopItem MainLoopQueue::get() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty(); });
  MainLoopItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool MainLoopQueue::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

}  // namespace korvalith::defs
