/*
 * Checks that system_info_to_ast() writes a SystemInfo as a JSON object with a fixed key order in
 * which unset fields still appear, as null.
 */
#include <gtest/gtest.h>

#include "korvalith/world/system_info.hpp"

using namespace korvalith;
using namespace korvalith::world;

TEST(SystemInfoBody, HoldsTheElevenFieldsInOrderWithUnsetAsNull) {
  SystemInfo info;
  info.hostname = "desk";
  info.system = "Linux";
  info.system_version = Json::array({"debian", "12", "bookworm"});
  info.client_started = "2026-12-31 00:00:00";
  info.pid = 4242;
  const Json body = system_info_to_ast(info);
  // The keys aren't in alphabetical order, so the comparison holds only while the JSON type keeps
  // the order of insertion; with sorted keys client_started would come first.
  const std::vector<std::string> keys = {"hostname",
                                         "username",
                                         "system",
                                         "system_version",
                                         "platform",
                                         "machine",
                                         "python_implementation",
                                         "python_version",
                                         "platform_architecture",
                                         "client_started",
                                         "pid"};
  std::vector<std::string> got;
  for (const auto& [key, value] : body.items()) got.push_back(key);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(body["hostname"], "desk");
  // username was not set above, and its key must be there all the same.
  EXPECT_TRUE(body["username"].is_null());
  EXPECT_EQ(body["system_version"], Json::array({"debian", "12", "bookworm"}));
  EXPECT_EQ(body["pid"], 4242);
}
