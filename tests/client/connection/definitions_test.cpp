#include <gtest/gtest.h>

#include <string>

#include "korvalith/client/connection/definitions.hpp"

using namespace korvalith::client::connection;

// The waits the application runs with (the tests of the agent run it with shorter ones).
TEST(ConnectionTimings, DefaultsAreTheServiceWaits) {
  const Timings defaults;
  struct Case {
    double value;
    double expected;
    const char* name;
  };
  const Case cases[] = {
      {defaults.UNABLE_TO_CONNECT_SERVICE_DISCOVERY, 5, "UNABLE_TO_CONNECT_SERVICE_DISCOVERY"},
      {defaults.UNABLE_TO_CONNECT, 3, "UNABLE_TO_CONNECT"},
      {defaults.HEARTBEAT_TIMEOUT, 5, "HEARTBEAT_TIMEOUT"},
      {defaults.CONNECTING_TIMEOUT, 10, "CONNECTING_TIMEOUT"},
      {defaults.SOCKET_ERROR, 1, "SOCKET_ERROR"},
      {defaults.SERVER_ERROR, 10, "SERVER_ERROR"},
      {defaults.SOCKET_WRITE_ERROR, 10, "SOCKET_WRITE_ERROR"},
      {defaults.REQUESTS_DISCOVERY_TIMEOUT, 6, "REQUESTS_DISCOVERY_TIMEOUT"},
      {defaults.PYCURL_DISCOVERY_TIMEOUT, 12, "PYCURL_DISCOVERY_TIMEOUT"},
      // Negative: a wait of 0 means "reconnect at once", so "never" cannot be 0.
      {Timings::DONT_RECONNECT, -1, "DONT_RECONNECT"},
      {Timings::WRITE_DELAY_WARNING_MS, 200, "WRITE_DELAY_WARNING_MS"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(ConnectionEventNames, KeepTheirExactTexts) {
  struct Case {
    std::string value;
    const char* expected;
  };
  const Case cases[] = {
      {ClientEvents::HEARTBEAT, "HEARTBEAT"},
      {ClientEvents::HEARTBEAT_REMINDER, "HEARTBEAT_REMINDER"},
      {ClientEvents::WAIT_OVER, "wait_over"},
      {ClientEvents::SERVICE_DISCOVERY, "service_discovery"},
      {ClientEvents::SERVICE_DISCOVERY_FAIL, "service_discovery_fail"},
      {ClientEvents::CONNECTING_COMPLETE, "connecting_complete"},
      {ClientEvents::CONNECTING_REMINDER, "connecting_reminder"},
      {ClientEvents::SOCKET_ERROR, "socket_error"},
      {ClientEvents::name, "client"},
      {SERVER_MESSAGE, "server_message"},
      {UPDATE_CONNECTION, "update_connection"},
      {loggers::CLIENT, "client"},
      {loggers::LIBS, "libs"},
      {loggers::SOCKET_WRITER, "socket_writer"},
      {loggers::SOCKET_LISTENER, "socket_listener"},
      {loggers::REQUESTS_SERVICE_DISCOVERY, "requests_service_discovery"},
      {loggers::PYCURL_DISCOVERY_REQUESTER, "pycurl_discovery_requester"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected);
  EXPECT_TRUE(SSL_ENABLED);
}

// Both connected states are built field by field in the one order (the agent builds the
// handshaked state from the connected one that way), so the fields they share come in the same
// order and each value lands in the field of its name; the account id comes last.
TEST(ConnectionStates, HandshakedCarriesTheFieldsOfConnectedInTheirOrder) {
  const auto flag = std::make_shared<korvalith::EventFlag>();
  const Connected connected{nullptr, nullptr, flag, "c-id", {1.0, 2.0}, 3};
  const Handshaked handshaked{nullptr, nullptr, flag, "c-id", {1.0, 2.0}, 3, 77};
  EXPECT_EQ(connected.closed_event, flag);
  EXPECT_EQ(handshaked.closed_event, flag);
  EXPECT_EQ(connected.connection_id, "c-id");
  EXPECT_EQ(handshaked.connection_id, "c-id");
  EXPECT_EQ(connected.timings, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(handshaked.timings, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(connected.heartbeat_interval, 3);
  EXPECT_EQ(handshaked.heartbeat_interval, 3);
  EXPECT_EQ(handshaked.account_id, 77);
}

TEST(ConnectionStates, NamedAfterTheirRecord) {
  const std::pair<State, const char*> cases[] = {
      {Disconnected{"just started"}, "Disconnected"},
      {ServiceDiscovery{"https://x/client/discover", "id", {0.0}}, "ServiceDiscovery"},
      {Connecting{"id", {0.0}, {}}, "Connecting"},
      {Connected{}, "Connected"},
      {Handshaked{}, "Handshaked"},
  };
  for (const auto& [state, expected] : cases) EXPECT_STREQ(state_name(state), expected);
}

TEST(ConnectionRecords, TextFormsQuoteTheirTexts) {
  EXPECT_EQ(Disconnected{"it's over"}.to_string(), "Disconnected(reason='it\\'s over')");
  EXPECT_EQ((SocketError{"reset", "listening thread", "c-1", 1}).to_string(),
            "SocketError(reason='reset', source='listening thread', connection_id='c-1', "
            "retry_interval=1)");
  EXPECT_EQ((Heartbeat{}).to_string(), "Heartbeat(interval=3, timeout=10)");
}
