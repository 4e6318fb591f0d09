#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvalith/actors/agent.hpp"

namespace korvalith::actors {

// Payload of "publish": every subscriber of `event` receives (event, payload).
struct Publish {
  std::string event;
  Payload payload;
};

// The publish/subscribe agent "pubsub". "subscribe" with a topic text registers the sending agent
// for that topic (once, however often asked); "publish" with a Publish fans out to the subscribers
// in the order they subscribed. Both are done on the sender's thread: a publication reaches the
// subscribers without a hand-off to a thread of its own, and messages of one sender keep their
// order. The fan-out holds no lock, since a subscriber may run its handler on that thread and
// publish in turn.
class PubSubAgent : public SimpleAgent {
 public:
  static constexpr const char* name = "pubsub";
  static constexpr const char* SUBSCRIBE = "subscribe";
  static constexpr const char* PUBLISH = "publish";

  bool receives_on_sender_thread() const override { return true; }
  bool receive_on_sender_thread(Message& message) override;
  void receive(const std::string& event, const Payload& payload) override;

 private:
  using Subscribers = std::vector<Channel>;
  std::mutex mutex_;
  // Per topic, a channel to each subscriber (its target is the subscriber's name). A list is
  // replaced, never changed, so a fan-out keeps the one it started with.
  std::map<std::string, std::shared_ptr<const Subscribers>> topics_;
};

}  // namespace korvalith::actors
