/*
 * Checks the event enum of the GUI log, the lookup from a name to its member, and the text form of
 * a log entry. The lookup is tested both ways: a listed name gives a member whose name() is that
 * name, and other texts throw.
 */
#include <gtest/gtest.h>

#include "korvalith/util/errors.hpp"
#include "korvalith/world/gui_log.hpp"

using namespace korvalith::world;

TEST(GuiLogEventNames, EveryMemberIsFoundByItsName) {
  const char* names[] = {"CLIENT_DISCONNECTED",
                         "CLIENT_FINDING_SERVER",
                         "CLIENT_CONNECTING",
                         "CLIENT_CONNECTED",
                         "CLIENT_HANDSHAKED",
                         "APP_INFO",
                         "APP_POSSIBLE_LEAKED_THREAD",
                         "UPDATE_PRINTJOB",
                         "SENDING_LOGS",
                         "SENDING_LOGS_ERROR",
                         "SENDING_LOGS_SUCCESS",
                         "APP_STARTING",
                         "APP_STARTING_ERROR",
                         "APP_CLOSE",
                         "APP_CLOSE_WITH_ERROR",
                         "COMMAND_LINE_CREDENTIALS_FAIL",
                         "INITIAL_SIGINT"};
  int expected_index = 0;
  for (const char* n : names) {
    const GuiLogEvent member = gui_log_event_by_name(n);
    EXPECT_STREQ(name(member), n);
    // The list's order is the enum's order, counted from 0: CLIENT_DISCONNECTED must be 0 and
    // INITIAL_SIGINT, the seventeenth, 16.
    EXPECT_EQ(static_cast<int>(member), expected_index++) << n;
  }
}

TEST(GuiLogEventNames, AnUnknownOrMiscasedNameIsAProgrammingError) {
  // The third text differs from a real name only by a trailing space, so nothing may be trimmed
  // before the comparison.
  for (const char* n : {"", "client_connected", "CLIENT_CONNECTED ", "NO_SUCH_EVENT"}) {
    EXPECT_THROW(gui_log_event_by_name(n), korvalith::AssertionError) << n;
  }
}

TEST(GuiLogText, ShowsTheMemberNameAndText) {
  EXPECT_EQ((GuiLog{GuiLogEvent::APP_CLOSE, "Closing after 1s. Exit code 0."}).to_string(),
            "GuiLog(event=APP_CLOSE, text='Closing after 1s. Exit code 0.')");
}
