#pragma once

#include <string>
#include <utility>

#include "korvalith/actors/agent.hpp"

namespace korvalith::actors {

// Payload of the scheduler's "schedule" request.
struct ScheduleRequest {
  double delay = 0.0;
  std::string event;
  Payload payload;
};

// The scheduler agent: on "schedule" it delivers (event, payload) back to the requesting agent
// after the delay. Use: channel(ScheduleAgent::name).send(ScheduleAgent::schedule(3.0, "tick", id)).
class ScheduleAgent : public SimpleAgent {
 public:
  static constexpr const char* name = "scheduler";
  static constexpr const char* SCHEDULE = "schedule";

  // The (event, payload) pair to send to the scheduler.
  static std::pair<std::string, Payload> schedule(double delay, std::string event, Payload payload = {});

  void receive(const std::string& event, const Payload& payload) override;
};

}  // namespace korvalith::actors
