#pragma once

#include <string>
#include <string_view>

namespace korvalith::world {

enum class GuiLogEvent {
  CLIENT_DISCONNECTED,
  CLIENT_FINDING_SERVER,
  CLIENT_CONNECTING,
  CLIENT_CONNECTED,
  CLIENT_HANDSHAKED,
  APP_INFO,
  APP_POSSIBLE_LEAKED_THREAD,
  UPDATE_PRINTJOB,
  SENDING_LOGS,
  SENDING_LOGS_ERROR,
  SENDING_LOGS_SUCCESS,
  APP_STARTING,
  APP_STARTING_ERROR,
  APP_CLOSE,
  APP_CLOSE_WITH_ERROR,
  COMMAND_LINE_CREDENTIALS_FAIL,
  INITIAL_SIGINT,
};

// The member's name, e.g. "CLIENT_CONNECTED".
const char* name(GuiLogEvent event);
// The member with that name; a name of no member is an AssertionError (a programming error).
GuiLogEvent gui_log_event_by_name(std::string_view name);

// One line for the user interface.
struct GuiLog {
  GuiLogEvent event = GuiLogEvent::APP_INFO;
  std::string text;

  std::string to_string() const;

  friend bool operator==(const GuiLog&, const GuiLog&) = default;
};

}  // namespace korvalith::world
