#include "korvalith/actors/pubsub.hpp"

#include <algorithm>

namespace korvalith::actors {

void PubSubAgent::receive(const std::string& event, const Payload& payload) {
  if (event == SUBSCRIBE) {
    const auto& topic = payload_as<std::string>(payload);
    auto& subscribers = topics_[topic];
    bool known = std::any_of(subscribers.begin(), subscribers.end(), [this](const Channel& c) { return c.target() == sender(); });
    // Opening the channel now names an unknown sender at once, in the log of this request.
    if (!known) subscribers.push_back(channel(sender()));
  } else if (event == PUBLISH) {
    const auto& publish = payload_as<Publish>(payload);
    auto it = topics_.find(publish.event);
    if (it == topics_.end()) return;
    for (const auto& subscriber : it->second) subscriber.send(publish.event, publish.payload);
  } else {
    unhandled(event, payload);
  }
}

}  // namespace korvalith::actors
