#pragma once

#include <atomic>
#include <memory>

namespace korvalith::net {

// A socket descriptor shared by everyone using it. shutdown() wakes pollers at once; the number
// itself is closed only when the last owner lets go, so it is never reused under a poller.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int fd() const noexcept { return fd_; }
  // Shuts both directions down (once) and marks the descriptor closed.
  void shutdown() noexcept;
  bool is_shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }

 private:
  int fd_;
  std::atomic<bool> shut_down_{false};
};

using DescriptorPtr = std::shared_ptr<Descriptor>;

// Waits until fd is ready for `events` (POLLIN / POLLOUT) or `timeout` seconds pass (negative:
// no limit). Returns true when ready (or hung up), false on time-out. Retries on EINTR; other
// failures throw OsError.
bool wait_ready(int fd, short events, double timeout);

}  // namespace korvalith::net
