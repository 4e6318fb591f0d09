/*
 * Both handles wrap a send in a Message and post it to the target's cell, which they hold weakly.
 */
#include "korvalith/actors/channel.hpp"

#include "korvalith/actors/agent_cell.hpp"

namespace korvalith::actors {

void Channel::send(const std::string& event, Payload payload) const {
  if (target_.empty()) throw RuntimeError("send on a channel that was never opened");
  // The locked pointer keeps the cell alive while post() runs, perhaps with the handler inside it;
  // an expired one drops the message.
  if (auto cell = cell_.lock()) cell->post(Message{event, std::move(payload), sender_});
}

void Channel::send(std::pair<std::string, Payload> message) const {
  send(message.first, std::move(message.second));
}

void Mailbox::send(const std::string& event, Payload payload) const {
  if (agent_.empty()) throw RuntimeError("send on a mailbox that was never obtained");
  // The true lets post() run the handler here even outside a hook.
  if (auto cell = cell_.lock()) cell->post(Message{event, std::move(payload), name_}, true);
}

void Mailbox::send(std::pair<std::string, Payload> message) const {
  send(message.first, std::move(message.second));
}

}  // namespace korvalith::actors
