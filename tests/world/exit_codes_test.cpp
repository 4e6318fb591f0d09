/*
 * Pins each listed exit code to its number and its printed name through one table, so that a
 * renumbered or renamed code fails here.
 */
#include <gtest/gtest.h>

#include "korvalith/world/exit_codes.hpp"

using namespace korvalith::world;

TEST(ExitCodesValues, MatchTheDocumentedNumbers) {
  struct Case {
    ExitCodes code;
    int value;
    const char* name;
  };
  // The numbers jump from 0 to 2 and then run to 14 without a gap; no row has 1.
  const Case cases[] = {
      {ExitCodes::OK, 0, "OK"},
      {ExitCodes::BAD_COMMAND_LINE_ARGUMENTS, 2, "BAD_COMMAND_LINE_ARGUMENTS"},
      {ExitCodes::BAD_CONFIG_ERROR, 3, "BAD_CONFIG_ERROR"},
      {ExitCodes::APP_SETTINGS_DIR_PERMISSION_ERROR, 4, "APP_SETTINGS_DIR_PERMISSION_ERROR"},
      {ExitCodes::APP_SETTINGS_DIR_NOT_FOUND, 5, "APP_SETTINGS_DIR_NOT_FOUND"},
      {ExitCodes::APP_SETTINGS_DIR_ERROR, 6, "APP_SETTINGS_DIR_ERROR"},
      {ExitCodes::APP_CACERT_FILE_NOT_FOUND, 7, "APP_CACERT_FILE_NOT_FOUND"},
      {ExitCodes::APP_CACERT_FILE_PERMISSION_ERROR, 8, "APP_CACERT_FILE_PERMISSION_ERROR"},
      {ExitCodes::APP_CACERT_FILE_ERROR, 9, "APP_CACERT_FILE_ERROR"},
      {ExitCodes::APP_PATHS_ERROR, 10, "APP_PATHS_ERROR"},
      {ExitCodes::APP_LOGGING_PERMISSIONS_ERROR, 11, "APP_LOGGING_PERMISSIONS_ERROR"},
      {ExitCodes::APP_LOGGING_ERROR, 12, "APP_LOGGING_ERROR"},
      {ExitCodes::START_MUTEX, 13, "START_MUTEX"},
      {ExitCodes::CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE, 14, "CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE"},
  };
  for (const auto& c : cases) {
    // value() and name() are the functions under test, while c.value and c.name hold what the row
    // expects; the streamed name tells which row failed.
    EXPECT_EQ(value(c.code), c.value) << c.name;
    EXPECT_STREQ(name(c.code), c.name);
  }
}
