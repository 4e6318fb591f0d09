// The body of the "authenticate" message: the twelve keys in order, and the fallbacks when the
// socket's address cannot be read.

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "korvalith/build/constants.hpp"
#include "korvalith/client/connection/authenticate_message.hpp"
#include "support/log_capture.hpp"

namespace korvalith::client::connection {
namespace {

TEST(AuthenticateMessage, KeysInOrderAndLocalhostWhenTheSocketIsGone) {
  test::LogCapture logs;
  world::SystemInfo info;
  info.hostname = "fallback-host";
  world::Account account("a@example.com", "key-1", 3);
  Connected state;  // no socket: its address cannot be read
  state.connection_id = "11111111-2222-4333-8444-555555555555";

  const Json message =
      create_authenticate_message(info, account, "pc-1", "world-1", "instance-1", state,
                                  "66666666-7777-4888-9999-000000000000", *logs::logger("client"));
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host);
  const Json expected = {{"email", "a@example.com"},
                         {"computerName", "pc-1"},
                         {"clientKey", "key-1"},
                         {"inet", "127.0.0.1"},
                         {"worldUuid", "world-1"},
                         {"instanceUuid", "instance-1"},
                         {"connectionId", "11111111-2222-4333-8444-555555555555"},
                         {"hostname", host},
                         {"username", nullptr},  // not known to the system information
                         {"version", build::version},
                         {"edition", build::edition},
                         {"clientSessionId", "66666666-7777-4888-9999-000000000000"}};
  EXPECT_EQ(message.dump(), expected.dump());
  EXPECT_TRUE(logs.contains("client", logs::Level::debug, "time to generate authenticate msg -> ["));
}

}  // namespace
}  // namespace korvalith::client::connection
