#include "korvalith/world/exit_codes.hpp"

#include "korvalith/world/text_form.hpp"

namespace korvalith::world {

const char* name(ExitCodes code) {
  switch (code) {
    case ExitCodes::OK: return "OK";
    case ExitCodes::BAD_COMMAND_LINE_ARGUMENTS: return "BAD_COMMAND_LINE_ARGUMENTS";
    case ExitCodes::BAD_CONFIG_ERROR: return "BAD_CONFIG_ERROR";
    case ExitCodes::APP_SETTINGS_DIR_PERMISSION_ERROR: return "APP_SETTINGS_DIR_PERMISSION_ERROR";
    case ExitCodes::APP_SETTINGS_DIR_NOT_FOUND: return "APP_SETTINGS_DIR_NOT_FOUND";
    case ExitCodes::APP_SETTINGS_DIR_ERROR: return "APP_SETTINGS_DIR_ERROR";
    case ExitCodes::APP_CACERT_FILE_NOT_FOUND: return "APP_CACERT_FILE_NOT_FOUND";
    case ExitCodes::APP_CACERT_FILE_PERMISSION_ERROR: return "APP_CACERT_FILE_PERMISSION_ERROR";
    case ExitCodes::APP_CACERT_FILE_ERROR: return "APP_CACERT_FILE_ERROR";
    case ExitCodes::APP_PATHS_ERROR: return "APP_PATHS_ERROR";
    case ExitCodes::APP_LOGGING_PERMISSIONS_ERROR: return "APP_LOGGING_PERMISSIONS_ERROR";
    case ExitCodes::APP_LOGGING_ERROR: return "APP_LOGGING_ERROR";
    case ExitCodes::START_MUTEX: return "START_MUTEX";
    case ExitCodes::CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE: return "CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE";
  }
  return "?";
}

std::string Exit::to_string() const {
  return "Exit(exit_code=" + std::to_string(exit_code) + ", reason=" + text_form::quoted(reason) + ")";
}

}  // namespace korvalith::world
