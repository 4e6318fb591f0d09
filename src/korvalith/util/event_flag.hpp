#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace korvalith {

// A flag threads wait on: set() wakes every waiter. Safe from any thread; not for signal handlers.
class EventFlag {
 public:
  EventFlag() = default;
  EventFlag(const EventFlag&) = delete;
  EventFlag& operator=(const EventFlag&) = delete;

  void set();
  void clear();
  bool is_set() const;
  // Waits until set or until timeout seconds passed (no timeout: for ever); returns is_set().
  bool wait(std::optional<double> timeout = std::nullopt) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace korvalith
