#include "korvalith/actors/agent_cell.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "korvalith/actors/logging.hpp"

namespace korvalith::actors::detail {

namespace {
// A text literal sent as payload would arrive as a bare pointer; receivers read texts as std::string.
void normalise(Payload& payload) {
  if (const char* const* text = std::any_cast<const char*>(&payload)) {
    payload = std::string(*text != nullptr ? *text : "");
  } else if (char* const* mutable_text = std::any_cast<char*>(&payload)) {
    payload = std::string(*mutable_text != nullptr ? *mutable_text : "");
  }
}

// Hooks of agents running on this thread, one inside another: a sender that runs a handler
// itself is inside a hook until it returns. Bounded so a chain of sends cannot grow the stack.
thread_local int hook_depth = 0;
constexpr int MAX_HOOK_DEPTH = 3;
// Messages a sender runs before it hands the rest to the agent's thread, and the run of the
// agent's own thread before its timers get a turn.
constexpr int SENDER_BATCH = 8;
constexpr int OWN_BATCH = 64;

}  // namespace

AgentCell::AgentCell(ActorSystem& system, std::string agent_name, std::unique_ptr<SimpleAgent> agent_object)
    : name(std::move(agent_name)),
      context{system, AgentRef{}},
      work(boost::asio::make_work_guard(io)),
      agent(std::move(agent_object)),
      on_sender_thread(agent->receives_on_sender_thread()) {
  // The loop makes its timer machinery (epoll, wake-up and timer descriptors) for its first
  // timer. Made now, a later shortage of descriptors cannot stop this agent's timers; a
  // shortage now fails the agent's creation.
  boost::asio::steady_timer timers_ready(io);
}

bool AgentCell::in_hook() { return hook_depth > 0; }

void AgentCell::post(Message message, bool from_plain_thread) {
  if (!accepting.load()) return;
  normalise(message.payload);
  try {
    if (on_sender_thread && agent->receive_on_sender_thread(message)) return;
  } catch (...) {
    framework_logger(FRAMEWORK_LOGGER)
        ->error("%s failed on '%s' from %s; %s", name, message.event, message.sender,
                describe_current_exception());
    return;
  }
  // Outside code (the main thread, tests) may hold locks a handler needs, so it never runs one.
  const bool may_run_here = (from_plain_thread || hook_depth > 0) && hook_depth < MAX_HOOK_DEPTH;
  if (enqueue(std::move(message), may_run_here)) drain(SENDER_BATCH);
}

bool AgentCell::enqueue(Message message, bool may_run_here) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!accepting.load()) return false;
    queue_.push_back(std::move(message));
    if (state_ != State::Idle) return false;  // whoever runs the agent takes it in turn
    if (may_run_here) {
      state_ = State::Running;
      return true;
    }
    state_ = State::Scheduled;
  }
  schedule_on_own_thread();
  return false;
}

void AgentCell::schedule_on_own_thread() {
  boost::asio::post(io, [cell = this] {
    {
      std::lock_guard lock(cell->queue_mutex_);
      if (cell->state_ != State::Scheduled) return;
      cell->state_ = State::Running;
    }
    cell->drain(OWN_BATCH);
  });
}

void AgentCell::drain(int limit) {
  ++hook_depth;
  struct Leave {
    ~Leave() { --hook_depth; }
  } leave;
  for (int ran = 0;; ++ran) {
    Message message;
    {
      std::unique_lock lock(queue_mutex_);
      if (!accepting.load() || queue_.empty()) {
        // Made only when there is something to drop: an empty deque still allocates.
        std::optional<std::deque<Message>> dropped;
        if (!queue_.empty()) dropped.emplace().swap(queue_);
        state_ = State::Idle;
        not_running_.notify_all();
        lock.unlock();
        return;  // what was dropped goes outside the lock
      }
      if (ran == limit) {
        // Timers and the agent's own turn come in between long runs.
        state_ = State::Scheduled;
        lock.unlock();
        schedule_on_own_thread();
        return;
      }
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    deliver(message);
  }
}

void AgentCell::wait_until_not_running() {
  std::unique_lock lock(queue_mutex_);
  not_running_.wait(lock, [this] { return state_ != State::Running; });
}

void AgentCell::post_after(double delay, Message message) {
  if (!accepting.load()) return;
  if (!(delay > 0)) {
    post(std::move(message));
    return;
  }
  // Nanoseconds overflow past about 292 years and the message would come at once; a delay that
  // long is as good as never, so it is cut to about 31 years.
  constexpr double LONGEST_DELAY = 1e9;
  delay = std::min(delay, LONGEST_DELAY);
  normalise(message.payload);
  auto timer = std::make_shared<boost::asio::steady_timer>(io);
  // Round up to whole nanoseconds so the message never comes early.
  auto wait = std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(delay));
  timer->expires_after(wait);
  timer->async_wait(
      [cell = this, timer, message = std::move(message)](const boost::system::error_code& failure) mutable {
        if (failure) return;
        // On the agent's own thread, outside any hook: it runs the message when the agent is idle.
        if (cell->enqueue(std::move(message), true)) cell->drain(OWN_BATCH);
      });
}

void AgentCell::run() {
  thread_id.store(std::this_thread::get_id());
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  ++hook_depth;
  try {
    agent->before();
  } catch (...) {
    framework_logger(FRAMEWORK_LOGGER)->error("%s before() failed; %s", name, describe_current_exception());
  }
  --hook_depth;
  bool waiting = false;
  {
    // Messages sent before the start waited for before(); now the agent takes them in turn.
    std::lock_guard lock(queue_mutex_);
    waiting = !queue_.empty();
    state_ = waiting ? State::Scheduled : State::Idle;
  }
  if (waiting) schedule_on_own_thread();
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // deliver() catches everything; this is a failure of the loop itself.
      framework_logger(FRAMEWORK_LOGGER)->error("%s loop failed; %s", name, describe_current_exception());
    }
  }
}

void AgentCell::deliver(Message& message) {
  if (!accepting.load()) return;
  current_sender = std::move(message.sender);
  try {
    agent->receive(message.event, message.payload);
  } catch (...) {
    framework_logger(FRAMEWORK_LOGGER)
        ->error("%s failed on '%s' from %s; %s", name, message.event, current_sender,
                describe_current_exception());
  }
  current_sender.clear();
}

}  // namespace korvalith::actors::detail
