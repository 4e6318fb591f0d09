#include "korvalith/actors/pubsub.hpp"

#include <algorithm>

namespace korvalith::actors {

bool PubSubAgent::receive_on_sender_thread(Message& message) {
  if (message.event == SUBSCRIBE) {
    const auto& topic = payload_as<std::string>(message.payload);
    std::lock_guard lock(mutex_);
    auto& subscribers = topics_[topic];
    bool known =
        subscribers && std::any_of(subscribers->begin(), subscribers->end(),
                                   [&message](const Channel& c) { return c.target() == message.sender; });
    if (!known) {
      // Opening the channel now names an unknown sender at once, in the log of this request.
      auto grown =
          subscribers ? std::make_shared<Subscribers>(*subscribers) : std::make_shared<Subscribers>();
      grown->push_back(channel(message.sender));
      subscribers = std::move(grown);
    }
    return true;
  }
  if (message.event == PUBLISH) {
    payload_as<Publish>(message.payload);  // the type check
    Publish& publish = *std::any_cast<Publish>(&message.payload);
    std::shared_ptr<const Subscribers> subscribers;
    {
      std::lock_guard lock(mutex_);
      auto it = topics_.find(publish.event);
      if (it == topics_.end() || !it->second) return true;
      subscribers = it->second;
    }
    // The message is this call's own: the last subscriber gets the payload itself, not a copy.
    for (std::size_t i = 0; i < subscribers->size(); ++i) {
      if (i + 1 < subscribers->size()) {
        (*subscribers)[i].send(publish.event, publish.payload);
      } else {
        (*subscribers)[i].send(publish.event, std::move(publish.payload));
      }
    }
    return true;
  }
  return false;
}

void PubSubAgent::receive(const std::string& event, const Payload& payload) { unhandled(event, payload); }

}  // namespace korvalith::actors
