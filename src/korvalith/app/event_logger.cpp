#include "korvalith/app/event_logger.hpp"

#include <iostream>

#include "korvalith/logs/logger.hpp"

namespace korvalith::app {

EventLogger::EventLogger() : out_(&std::cout) {}
EventLogger::EventLogger(std::ostream& out) : out_(&out) {}

void EventLogger::report_gui_log(const world::GuiLog& gui_log) {
  const char* member = world::name(gui_log.event);
  logs::logger("gui")->info("[%s] %s", member, gui_log.text);
  std::lock_guard lock(mutex_);
  *out_ << '[' << member << "] " << gui_log.text << '\n' << std::flush;
}

void EventLogger::print(const std::string& line) {
  std::lock_guard lock(mutex_);
  *out_ << line << '\n' << std::flush;
}

}  // namespace korvalith::app
