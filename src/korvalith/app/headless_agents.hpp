#pragma once

#include <memory>
#include <string>

#include "korvalith/actors/actors.hpp"
#include "korvalith/app/event_logger.hpp"

namespace korvalith::app {

// Stand-ins for the desktop windows: the build has no user-interface toolkit, so they take the
// messages meant for the windows and note them in the log.
class HeadlessWindowAgent : public actors::SimpleAgent {
 public:
  void receive(const std::string& event, const Payload& payload) override;
  void unhandled(const std::string& event, const Payload& payload) override;
};

class PreferencesAgent : public HeadlessWindowAgent {
 public:
  static constexpr const char* name = "preferences";
};

class WelcomeAgent : public HeadlessWindowAgent {
 public:
  static constexpr const char* name = "welcome";
};

// The tray stand-in shows the user-interface lines that the core agent publishes (the
// bootstrap subscribes it before any agent runs, so no early line is missed).
class SystrayAgent : public HeadlessWindowAgent {
 public:
  static constexpr const char* name = "systray";

  explicit SystrayAgent(std::shared_ptr<EventLogger> event_logger);

  void receive(const std::string& event, const Payload& payload) override;

 private:
  std::shared_ptr<EventLogger> event_logger_;
};

}  // namespace korvalith::app
