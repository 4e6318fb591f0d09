#pragma once

#include <map>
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
// in the order they subscribed.
class PubSubAgent : public SimpleAgent {
 public:
  static constexpr const char* name = "pubsub";
  static constexpr const char* SUBSCRIBE = "subscribe";
  static constexpr const char* PUBLISH = "publish";

  void receive(const std::string& event, const Payload& payload) override;

 private:
  // Per topic, a channel to each subscriber (its target is the subscriber's name).
  std::map<std::string, std::vector<Channel>> topics_;
};

}  // namespace korvalith::actors
