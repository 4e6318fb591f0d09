#include "korvalith/actors/agent_cell.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>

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

void AgentCell::post(Message message) {
  if (!accepting.load()) return;
  normalise(message.payload);
  try {
    if (on_sender_thread && agent->receive_on_sender_thread(message)) return;
  } catch (...) {
    framework_logger(FRAMEWORK_LOGGER)
        ->error("%s failed on '%s' from %s; %s", name, message.event, message.sender, describe_current_exception());
    return;
  }
  boost::asio::post(io, [cell = this, message = std::move(message)]() mutable { cell->deliver(message); });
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
  timer->async_wait([cell = this, timer, message = std::move(message)](const boost::system::error_code& failure) mutable {
    if (failure) return;
    cell->deliver(message);
  });
}

void AgentCell::run() {
  thread_id.store(std::this_thread::get_id());
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    agent->before();
  } catch (...) {
    framework_logger(FRAMEWORK_LOGGER)->error("%s before() failed; %s", name, describe_current_exception());
  }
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
        ->error("%s failed on '%s' from %s; %s", name, message.event, current_sender, describe_current_exception());
  }
  current_sender.clear();
}

}  // namespace korvalith::actors::detail
