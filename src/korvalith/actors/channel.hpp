#pragma once

#include <memory>
#include <string>
#include <utility>

#include "korvalith/util/types.hpp"

namespace korvalith::actors {

namespace detail {
struct AgentCell;
}

// One message between agents as delivered: the event, its payload and who sent it.
struct Message {
  std::string event;
  Payload payload;
  std::string sender;
};

// Identifies an agent of a system (for get_mailbox).
class AgentRef {
 public:
  AgentRef() = default;
  const std::string& name() const { return name_; }

 private:
  friend class ActorSystem;
  AgentRef(std::string name, std::weak_ptr<detail::AgentCell> cell)
      : name_(std::move(name)), cell_(std::move(cell)) {}
  std::string name_;
  std::weak_ptr<detail::AgentCell> cell_;
};

// A handle to send messages to one agent, tagged with the sender's name. Cheap to copy and safe to
// use from any thread. Sending after the system stopped (or was destroyed) drops the message.
// A text literal given as payload arrives as std::string.
class Channel {
 public:
  Channel() = default;

  // Throws RuntimeError on a default-constructed channel.
  void send(const std::string& event, Payload payload = {}) const;
  // Sends a prepared (event, payload) pair, as ScheduleAgent::schedule returns.
  void send(std::pair<std::string, Payload> message) const;

  const std::string& target() const { return target_; }
  const std::string& sender() const { return sender_; }
  bool valid() const { return !target_.empty(); }

 private:
  friend class ActorSystem;
  Channel(std::string target, std::string sender, std::weak_ptr<detail::AgentCell> cell)
      : target_(std::move(target)), sender_(std::move(sender)), cell_(std::move(cell)) {}
  std::string target_;
  std::string sender_;
  std::weak_ptr<detail::AgentCell> cell_;
};

// A named inbox of one agent for plain threads: what is sent arrives at that agent's receive(),
// with the mailbox's name as sender. Cheap to copy and safe to use from any thread. send() may
// run the agent's handler on the calling thread, so it is called holding no lock a handler takes.
class Mailbox {
 public:
  Mailbox() = default;

  void send(const std::string& event, Payload payload = {}) const;
  void send(std::pair<std::string, Payload> message) const;

  const std::string& name() const { return name_; }
  const std::string& agent() const { return agent_; }

 private:
  friend class ActorSystem;
  Mailbox(std::string name, std::string agent, std::weak_ptr<detail::AgentCell> cell)
      : name_(std::move(name)), agent_(std::move(agent)), cell_(std::move(cell)) {}
  std::string name_;
  std::string agent_;
  std::weak_ptr<detail::AgentCell> cell_;
};

}  // namespace korvalith::actors
