#pragma once

#include <string>

#include "korvalith/actors/channel.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith::actors {

class ActorSystem;

// What an agent knows of where it runs: context().system_ref.get_mailbox(context().agent_ref, name).
struct Context {
  ActorSystem& system_ref;
  AgentRef agent_ref;
};

// Base of every agent. A subclass declares `static constexpr const char* name = "...";` and
// overrides the hooks. The framework calls before() once, on the agent's own thread, then receive()
// once per message, one at a time. A message sent to an idle agent by another agent or a plain
// thread is received on the sender's thread, which saves waking the agent's; whichever thread runs
// it, no other runs the agent meanwhile and it sees what the previous message left. An exception
// leaving a hook is logged with its type and message and the agent goes on with the next message.
class SimpleAgent {
 public:
  SimpleAgent() = default;
  virtual ~SimpleAgent() = default;
  SimpleAgent(const SimpleAgent&) = delete;
  SimpleAgent& operator=(const SimpleAgent&) = delete;

  virtual void before() {}
  // The default hands every message to unhandled().
  virtual void receive(const std::string& event, const Payload& payload);
  // The default logs a warning "<agent> unhandled '<event>'".
  virtual void unhandled(const std::string& event, const Payload& payload);

  // The name the agent was added under; empty before it is added to a system.
  const std::string& agent_name() const;

  // For the framework's own agents whose state is safe to use from any thread: when the first
  // is true, the second is called on the sender's thread for every message sent to the agent
  // (not for delayed ones) and gives true when it handled the message there, so that it is never
  // queued. Errors it lets out are logged as those of receive() are. Such an agent lives as long
  // as a sender may still reach it. The defaults handle nothing.
  virtual bool receives_on_sender_thread() const { return false; }
  virtual bool receive_on_sender_thread(Message& message);

 protected:
  // A channel to the named agent, sent as this agent. Throws Error when no agent has that name.
  Channel channel(const std::string& name) const;
  // The message comes back to this agent's receive() after delay seconds (0 or less: at once).
  // Nothing is ever cancelled.
  void send_self(const std::string& event, Payload payload = {}, double delay = 0.0);
  // Valid once the agent has been added to a system; throws RuntimeError before.
  Context& context() const;
  // The sender of the message being received (empty in before()).
  const std::string& sender() const;

 private:
  friend class ActorSystem;
  detail::AgentCell* cell_ = nullptr;
};

}  // namespace korvalith::actors

#include "korvalith/actors/system.hpp"
