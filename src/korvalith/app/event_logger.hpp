#pragma once

#include <mutex>
#include <ostream>
#include <string>

#include "korvalith/world/gui_log.hpp"

namespace korvalith::app {

// Where user-interface lines go while there are no windows: standard output, as
// "[{GuiLogEvent name}] {text}", and the logger "gui".
class EventLogger {
 public:
  EventLogger();
  // For tests: lines go to `out` instead of standard output.
  explicit EventLogger(std::ostream& out);

  // Safe from any thread.
  void report_gui_log(const world::GuiLog& gui_log);
  // A plain line on the same output, never interleaved with the user-interface lines.
  void print(const std::string& line);

 private:
  std::mutex mutex_;
  std::ostream* out_;
};

}  // namespace korvalith::app
