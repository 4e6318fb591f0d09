/*
 * Base behaviour of an agent, built on cell_: null until the agent joins a system, then the source
 * of its name, context, queue and current sender.
 */
#include "korvalith/actors/agent.hpp"

#include "korvalith/actors/agent_cell.hpp"
#include "korvalith/actors/logging.hpp"

namespace korvalith::actors {

namespace {
const std::string EMPTY;
}

void SimpleAgent::receive(const std::string& event, const Payload& payload) { unhandled(event, payload); }

bool SimpleAgent::receive_on_sender_thread(Message&) { return false; }

void SimpleAgent::unhandled(const std::string& event, const Payload&) {
  framework_logger(FRAMEWORK_LOGGER)->warning("%s unhandled '%s'", agent_name(), event);
}

const std::string& SimpleAgent::agent_name() const { return cell_ ? cell_->name : EMPTY; }

Channel SimpleAgent::channel(const std::string& name) const {
  // context() is evaluated first, so without a cell its RuntimeError comes before cell_->name is
  // read.
  return context().system_ref.channel(name, cell_->name);
}

void SimpleAgent::send_self(const std::string& event, Payload payload, double delay) {
  if (!cell_) throw RuntimeError("send_self of an agent that is not in a system");
  // With no delay, a message sent from receive() normally just queues, as the cell is Running, and
  // is handled after receive() returns.
  cell_->post_after(delay, Message{event, std::move(payload), cell_->name});
}

Context& SimpleAgent::context() const {
  if (!cell_) throw RuntimeError("agent is not in a system yet");
  return cell_->context;
}

const std::string& SimpleAgent::sender() const { return cell_ ? cell_->current_sender : EMPTY; }

}  // namespace korvalith::actors
