#pragma once

#include <map>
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
// in the order they subscribed. Both are done on the sender's thread, under a lock: a
// publication reaches the subscribers without a hand-off to a thread of its own, and messages of
// one sender keep their order.
class PubSubAgent : public SimpleAgent {
 public:
  static constexpr const char* name = "pubsub";
  static constexpr const char* SUBSCRIBE = "subscribe";
  static constexpr const char* PUBLISH = "publish";

  bool receives_on_sender_thread() const override { return true; }
  bool receive_on_sender_thread(Message& message) override;
  void receive(const std::string& event, const Payload& payload) override;

 private:
  std::mutex mutex_;
  // Per topic, a channel to each subscriber (its target is the subscriber's name).
  std::map<std::string, std::vector<Channel>> topics_;
};

}  // namespace korvalith::actors
