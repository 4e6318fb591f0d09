#include "korvalith/util/event_flag.hpp"

#include <chrono>

namespace korvalith {

void EventFlag::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void EventFlag::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool EventFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool EventFlag::wait(std::optional<double> timeout) const {
  std::unique_lock lock(mutex_);
  if (!timeout) {
    changed_.wait(lock, [this] { return set_; });
    return true;
  }
  auto duration = std::chrono::duration<double>(*timeout > 0 ? *timeout : 0.0);
  return changed_.wait_for(lock, std::chrono::ceil<std::chrono::steady_clock::duration>(duration),
                           [this] { return set_; });
}

}  // namespace korvalith
