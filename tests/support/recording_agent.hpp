#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvalith/actors/actors.hpp"

namespace korvalith::test {

// A stand-in agent for tests: records every message (event, payload, sender) and lets the test
// wait for one. An optional handler runs on the agent's thread for each message (to answer, say);
// a message counts as received once its handler has returned.
// Add it under any name with add_recorder(system, "core").
class RecordingAgent : public actors::SimpleAgent {
 public:
  using Handler = std::function<void(RecordingAgent& self, const actors::Message& message)>;

  explicit RecordingAgent(Handler handler = {}, std::function<void(RecordingAgent&)> on_before = {});

  void before() override;
  void receive(const std::string& event, const Payload& payload) override;

  // Copies of what arrived so far, in order of arrival.
  std::vector<actors::Message> messages() const;
  std::vector<actors::Message> messages(const std::string& event) const;
  std::size_t count(const std::string& event) const;
  // Waits for the n-th (1-based) message of that event, counting those already received.
  std::optional<actors::Message> wait_for(const std::string& event, double timeout = 5.0,
                                          std::size_t nth = 1) const;
  std::optional<actors::Message> wait_for(const std::function<bool(const actors::Message&)>& predicate,
                                          double timeout = 5.0) const;
  // Waits until at least n messages of any event arrived.
  bool wait_for_count(std::size_t n, double timeout = 5.0) const;
  bool before_ran() const;
  void clear();

  // For handlers (on the agent's thread): channels and timers as the agent itself.
  actors::Channel open(const std::string& name) const { return channel(name); }
  void later(const std::string& event, Payload payload = {}, double delay = 0.0) {
    send_self(event, std::move(payload), delay);
  }
  using SimpleAgent::context;
  using SimpleAgent::sender;

 private:
  Handler handler_;
  std::function<void(RecordingAgent&)> on_before_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<actors::Message> messages_;
  bool before_ran_ = false;
};

// Adds a recording agent to `system` under `name` and gives it.
inline RecordingAgent& add_recorder(actors::ActorSystem& system, const std::string& name,
                                    RecordingAgent::Handler handler = {},
                                    std::function<void(RecordingAgent&)> on_before = {}) {
  return static_cast<RecordingAgent&>(
      system.add(name, std::make_unique<RecordingAgent>(std::move(handler), std::move(on_before))));
}

}  // namespace korvalith::test
