#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvalith/actors/agent.hpp"
#include "korvalith/actors/channel.hpp"

namespace korvalith::actors {

// Runs agents, each on its own thread with its own event loop (a sender may run a message to an
// idle agent itself, see SimpleAgent). Messages from one sender to one agent arrive in the order
// sent; a delayed message never arrives before its delay.
class ActorSystem {
 public:
  ActorSystem();
  // Stops the system (see stop()). Must not run on an agent thread.
  ~ActorSystem();
  ActorSystem(const ActorSystem&) = delete;
  ActorSystem& operator=(const ActorSystem&) = delete;

  // Adds an agent under a name. Added after start() it starts at once. Throws Error when the name
  // is taken or empty.
  SimpleAgent& add(const std::string& name, std::unique_ptr<SimpleAgent> agent);
  // Adds an agent under its class's name (A::name).
  template <class A>
  A& add(std::unique_ptr<A> agent) {
    return static_cast<A&>(add(std::string(A::name), std::unique_ptr<SimpleAgent>(std::move(agent))));
  }
  template <class A, class... Args>
  A& spawn(Args&&... args) {
    return add(std::make_unique<A>(std::forward<Args>(args)...));
  }

  // Starts every agent's thread: before() first, then the messages (also those sent earlier).
  void start();

  // Stops every agent's loop, waits for hooks running on senders' threads and joins the threads.
  // Pending messages and timers are dropped; later sends are dropped silently. Idempotent; safe
  // from several threads at once. Called from inside a hook (on whichever thread), it stops every
  // loop and returns without waiting: each agent ends after its current hook returns, and the
  // threads are joined by a later stop() or the destructor on a thread that runs no hook.
  void stop();

  bool running() const;

  // A channel to the named agent for code outside the agents (tests, the main thread), sent under
  // the name `sender`; replies to that name reach the agent of that name, if any.
  // Throws Error when no agent has that name.
  Channel channel(const std::string& name, const std::string& sender = "outside") const;

  // A new mailbox of the agent for a plain thread.
  Mailbox get_mailbox(const AgentRef& agent, const std::string& name) const;

  // Throws Error when no agent has that name.
  AgentRef agent_ref(const std::string& name) const;
  bool has_agent(const std::string& name) const;

 private:
  std::shared_ptr<detail::AgentCell> find(const std::string& name) const;
  void start_cell(const std::shared_ptr<detail::AgentCell>& cell);

  mutable std::mutex mutex_;
  std::mutex join_mutex_;
  std::vector<std::shared_ptr<detail::AgentCell>> cells_;  // in the order added
  std::map<std::string, std::shared_ptr<detail::AgentCell>> by_name_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace korvalith::actors
