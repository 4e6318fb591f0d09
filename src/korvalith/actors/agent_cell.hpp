#pragma once

// The framework's own record of one agent; not for agent code.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "korvalith/actors/agent.hpp"
#include "korvalith/actors/channel.hpp"

namespace korvalith::actors::detail {

struct AgentCell {
  AgentCell(ActorSystem& system, std::string name, std::unique_ptr<SimpleAgent> agent);

  // Both safe from any thread; dropped once the agent stopped accepting.
  void post(Message message);
  void post_after(double delay, Message message);

  // Runs on the agent's thread: before(), then the loop until stopped.
  void run();
  // The message handler: one message through receive().
  void deliver(Message& message);

  bool on_own_thread() const { return std::this_thread::get_id() == thread_id.load(); }

  const std::string name;
  Context context;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::unique_ptr<SimpleAgent> agent;
  const bool on_sender_thread;  // the agent takes messages on the sender's thread
  std::atomic<bool> accepting{true};
  std::atomic<std::thread::id> thread_id{};
  std::string current_sender;  // touched only on the agent's thread
  std::thread thread;
};

}  // namespace korvalith::actors::detail
