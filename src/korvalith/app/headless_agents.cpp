#include "korvalith/app/headless_agents.hpp"

#include "korvalith/core/events.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/world/gui_log.hpp"
#include "korvalith/world/gui_show_app.hpp"

namespace korvalith::app {

void HeadlessWindowAgent::receive(const std::string& event, const Payload& payload) {
  unhandled(event, payload);
}

void HeadlessWindowAgent::unhandled(const std::string& event, const Payload& payload) {
  auto logger = logs::logger("headless");
  if (const auto* show = std::any_cast<world::GuiShowApp>(&payload))
    logger->debug("%s (no window): %s %s", agent_name(), event, show->to_string());
  else
    logger->debug("%s (no window): %s", agent_name(), event);
}

SystrayAgent::SystrayAgent(std::shared_ptr<EventLogger> event_logger)
    : event_logger_(std::move(event_logger)) {}

void SystrayAgent::receive(const std::string& event, const Payload& payload) {
  if (event == core::LOG_TO_GUI) {
    if (const auto* line = std::any_cast<world::GuiLog>(&payload)) {
      event_logger_->report_gui_log(*line);
      return;
    }
  }
  unhandled(event, payload);
}

}  // namespace korvalith::app
