#include "korvalith/actors/scheduler.hpp"

namespace korvalith::actors {

namespace {
// The timer's own message, back to the scheduler when the delay is over.
constexpr const char* DUE = "scheduler.due";
struct Due {
  Channel target;
  std::string event;
  Payload payload;
};
}  // namespace

std::pair<std::string, Payload> ScheduleAgent::schedule(double delay, std::string event, Payload payload) {
  return {SCHEDULE, ScheduleRequest{delay, std::move(event), std::move(payload)}};
}

void ScheduleAgent::receive(const std::string& event, const Payload& payload) {
  if (event == SCHEDULE) {
    const auto& request = payload_as<ScheduleRequest>(payload);
    send_self(DUE, Due{channel(sender()), request.event, request.payload}, request.delay);
  } else if (event == DUE && sender() == agent_name()) {
    const auto& due = payload_as<Due>(payload);
    due.target.send(due.event, due.payload);
  } else {
    unhandled(event, payload);
  }
}

}  // namespace korvalith::actors
