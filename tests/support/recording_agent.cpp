/*
 * Records the messages an agent receives and lets a test thread wait for them. The agent's side
 * runs the handler, appends the message under mutex_ and notifies changed_; the waiting methods
 * check their condition against messages_ under the same mutex, first at once and then after each
 * wake-up. Queries return copies, so a test never holds a reference into the growing vector.
 */
#include "support/recording_agent.hpp"

#include <chrono>

namespace korvalith::test {

RecordingAgent::RecordingAgent(Handler handler, std::function<void(RecordingAgent&)> on_before)
    : handler_(std::move(handler)), on_before_(std::move(on_before)) {}

// The flag is set before the hook runs, so before_ran() can be true while on_before_ is still at
// work. The lock is released first, which lets the hook call the recorder's own query methods.
void RecordingAgent::before() {
  {
    std::lock_guard lock(mutex_);
    before_ran_ = true;
  }
  changed_.notify_all();
  if (on_before_) on_before_(*this);
}

void RecordingAgent::receive(const std::string& event, const Payload& payload) {
  actors::Message message{event, payload, sender()};
  // Recorded once the handler is done (even when it throws), so a test that waits for the message
  // also sees what the handler did.
  struct Record {
    RecordingAgent& self;
    actors::Message& message;
    ~Record() {
      {
        std::lock_guard lock(self.mutex_);
        self.messages_.push_back(message);
      }
      self.changed_.notify_all();
    }
  } record{*this, message};
  // The handler runs without the lock and does not yet find its own message in messages().
  if (handler_) handler_(*this, message);
}

std::vector<actors::Message> RecordingAgent::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<actors::Message> RecordingAgent::messages(const std::string& event) const {
  std::vector<actors::Message> found;
  for (auto& message : messages())
    if (message.event == event) found.push_back(message);
  return found;
}

std::size_t RecordingAgent::count(const std::string& event) const { return messages(event).size(); }

std::optional<actors::Message> RecordingAgent::wait_for(const std::string& event, double timeout,
                                                        std::size_t nth) const {
  std::optional<actors::Message> found;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
    std::size_t seen = 0;
    for (auto& message : messages_) {
      // With events A, B, A and nth = 2, seen goes to 1 at the first A, B leaves it alone, and the
      // third message matches. An nth of 0 never matches, as seen is at least 1 when compared.
      if (message.event == event && ++seen == nth) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<actors::Message> RecordingAgent::wait_for(
    const std::function<bool(const actors::Message&)>& predicate, double timeout) const {
  std::optional<actors::Message> found;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
    for (auto& message : messages_) {
      // The predicate runs with mutex_ held, so it must not call messages(), count() or another
      // locking method of this recorder.
      if (predicate(message)) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool RecordingAgent::wait_for_count(std::size_t n, double timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout),
                           [&] { return messages_.size() >= n; });
}

bool RecordingAgent::before_ran() const {
  std::lock_guard lock(mutex_);
  return before_ran_;
}

// Later waits count from zero again; before_ran_ keeps its value.
void RecordingAgent::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

}  // namespace korvalith::test
