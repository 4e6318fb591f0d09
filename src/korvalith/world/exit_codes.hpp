#pragma once

#include <string>

namespace korvalith::world {

enum class ExitCodes : int {
  OK = 0,
  BAD_COMMAND_LINE_ARGUMENTS = 2,
  BAD_CONFIG_ERROR = 3,
  APP_SETTINGS_DIR_PERMISSION_ERROR = 4,
  APP_SETTINGS_DIR_NOT_FOUND = 5,
  APP_SETTINGS_DIR_ERROR = 6,
  APP_CACERT_FILE_NOT_FOUND = 7,
  APP_CACERT_FILE_PERMISSION_ERROR = 8,
  APP_CACERT_FILE_ERROR = 9,
  APP_PATHS_ERROR = 10,
  APP_LOGGING_PERMISSIONS_ERROR = 11,
  APP_LOGGING_ERROR = 12,
  START_MUTEX = 13,
  CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE = 14,
};

constexpr int value(ExitCodes code) noexcept { return static_cast<int>(code); }
// The member's name, e.g. "START_MUTEX".
const char* name(ExitCodes code);

// Request to end the application with an exit code.
struct Exit {
  int exit_code = value(ExitCodes::OK);
  std::string reason;

  std::string to_string() const;

  friend bool operator==(const Exit&, const Exit&) = default;
};

}  // namespace korvalith::world
