#include "korvalith/defs/main_loop_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "korvalith/util/errors.hpp"

namespace korvalith::defs {

MainLoopQueue::MainLoopQueue() {
  if (::pipe(wake_) != 0) throw OsError(errno, "cannot create the main-loop queue's pipe");
  for (int fd : wake_) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

MainLoopQueue::~MainLoopQueue() {
  for (int fd : wake_) ::close(fd);
}

void MainLoopQueue::put(MainLoopItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    // Under the lock, so the byte and the items agree: one byte while the queue is not empty.
    if (items_.size() == 1) {
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    }
  }
  ready_.notify_one();
}

MainLoopItem MainLoopQueue::pop_locked() {
  MainLoopItem item = std::move(items_.front());
  items_.pop_front();
  if (items_.empty()) {
    char byte;
    [[maybe_unused]] ssize_t n = ::read(wake_[0], &byte, 1);
  }
  return item;
}

std::optional<MainLoopItem> MainLoopQueue::get(double timeout) {
  std::unique_lock lock(mutex_);
  const auto wait = std::chrono::duration<double>(timeout < 0 ? 0 : timeout);
  if (!ready_.wait_for(lock, wait, [this] { return !items_.empty(); })) return std::nullopt;
  return pop_locked();
}

MainLoopItem MainLoopQueue::get() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty(); });
  return pop_locked();
}

bool MainLoopQueue::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

}  // namespace korvalith::defs
