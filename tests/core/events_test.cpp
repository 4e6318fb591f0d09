/*
 * Pins the text of the core event constants: each one listed must equal its own identifier in
 * lower case, two exceptions apart, and no two may share a text. A second test holds the
 * connection module's own copy of one constant to the core's.
 */
#include "korvalith/core/events.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::core {
namespace {

// The # operator keeps the identifier as text, so EVENT(LOG_TO_GUI) pairs "LOG_TO_GUI" with the
// constant's value, "log_to_gui".
#define EVENT(name) \
  { #name, name }

TEST(Events, EveryValueIsItsLowerCaseNameButSendAndSendLogs) {
  const std::vector<std::pair<std::string, std::string>> events = {
      EVENT(PRINTER_SETTINGS_CHANGED),
      EVENT(PRINTERS_CHANGED),
      EVENT(UPDATE_CONNECTION),
      EVENT(RENAME_SCALES_DEVICE),
      EVENT(SERIAL_SCALE_DEVICES_CHANGED),
      EVENT(UPDATE_ACCOUNT),
      EVENT(UPDATE_PRINTJOB),
      EVENT(NEW_PRINTJOB_STATE),
      EVENT(WORLD_CHANGED),
      EVENT(SEND_SERVER),
      EVENT(REQUEST_CONNECT),
      EVENT(REQUEST_DISCONNECT),
      EVENT(REQUEST_LOGOUT),
      EVENT(REQUEST_SHUTDOWN),
      EVENT(ADD_DEVICE_WHITELIST),
      EVENT(REQUEST_SEND_LOGS_TO_SERVER),
      EVENT(SENT_LOGS_TO_SERVER),
      EVENT(SENT_LOGS_UPDATE),
      EVENT(LOG_TO_GUI),
      EVENT(USR_SHOW_APP),
      EVENT(OPEN_BROWSER),
      EVENT(GET_PROCESS_INFO),
      EVENT(PROCESS_INFO),
      EVENT(PROXY_UPDATE),
      EVENT(SSL_VERIFY_UPDATE),
      EVENT(HTTP_ENGINE_UPDATE),
      EVENT(HTTP_CONFIG_UPDATE),
      EVENT(RETAIN_PRINTJOBS_UPDATE),
      EVENT(LEAKED_THREAD),
  };
  // Adding a constant to the table or dropping one means changing this count as well.
  ASSERT_EQ(events.size(), 29u);
  std::set<std::string> values;
  for (const auto& [name, value] : events) {
    // A set drops duplicates, so two equal values would leave it smaller than the list.
    values.insert(value);
    if (name == "SEND_SERVER") {
      EXPECT_EQ(value, "send");
    } else if (name == "REQUEST_SEND_LOGS_TO_SERVER") {
      EXPECT_EQ(value, "send_logs");
    } else {
      EXPECT_EQ(value, ascii_lower(name));
    }
  }
  EXPECT_EQ(values.size(), events.size()) << "two events share a value";
}

TEST(Events, ConnectionModulePublishesUnderTheCoreName) {
  // Both sides become std::string so that characters are compared.
  EXPECT_EQ(std::string(UPDATE_CONNECTION), std::string(client::connection::UPDATE_CONNECTION));
}

}  // namespace
}  // namespace korvalith::core
