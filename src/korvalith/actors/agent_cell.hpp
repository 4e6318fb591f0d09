#pragma once

// The framework's own record of one agent; not for agent code.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "korvalith/actors/agent.hpp"
#include "korvalith/actors/channel.hpp"

namespace korvalith::actors::detail {

// Messages wait in the cell's own queue and are taken by one thread at a time: the agent's own
// thread, or a sender that found the agent idle (nothing queued, nothing running) and runs the
// handler itself instead of waking the agent's thread. The queue is first in, first out, so
// messages of one sender keep their order whoever runs them.
struct AgentCell {
  AgentCell(ActorSystem& system, std::string name, std::unique_ptr<SimpleAgent> agent);

  // Both safe from any thread; dropped once the agent stopped accepting. A sender on a plain
  // thread (`from_plain_thread`) or inside a hook may run the handler itself.
  void post(Message message, bool from_plain_thread = false);
  void post_after(double delay, Message message);

  // Runs on the agent's thread: before(), then the loop until stopped.
  void run();
  // The message handler: one message through receive().
  void deliver(Message& message);
  // Waits until no thread runs this agent's hooks; for stop(), not from inside a hook.
  void wait_until_not_running();

  bool on_own_thread() const { return std::this_thread::get_id() == thread_id.load(); }
  // True while this thread runs a hook of any agent.
  static bool in_hook();

  const std::string name;
  Context context;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::unique_ptr<SimpleAgent> agent;
  const bool on_sender_thread;  // the agent takes messages on the sender's thread
  std::atomic<bool> accepting{true};
  std::atomic<std::thread::id> thread_id{};
  std::string current_sender;  // touched only by the thread running the agent
  std::thread thread;

 private:
  enum class State { Starting, Idle, Scheduled, Running };
  // Queues the message; true when the caller is to take the queue and run it.
  bool enqueue(Message message, bool may_run_here);
  // Takes messages off the queue and runs them until it is empty or `limit` ran; what is left
  // goes to the agent's own thread. Called with the state set to Running by this thread.
  void drain(int limit);
  void schedule_on_own_thread();

  std::mutex queue_mutex_;
  std::condition_variable not_running_;
  std::deque<Message> queue_;
  State state_ = State::Starting;
};

}  // namespace korvalith::actors::detail
