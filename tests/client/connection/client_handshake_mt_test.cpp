// The Client agent through whole attempts against the development service: the published
// statuses, the hand-shake on the wire, what it tells core and the main loop, and the requests
// and settings changes that end or restart an attempt.

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "client/connection/client_rig.hpp"
#include "support/refused_port.hpp"
#include "korvalith/build/constants.hpp"

namespace korvalith::test {
namespace {

using namespace std::chrono_literals;

constexpr double kAttempt = 10;  // seconds an attempt on loopback may take at most

dev_service::Options fast_heartbeat() {
  dev_service::Options options;
  options.heartbeat = Json::array({1, 5});
  return options;
}

std::string connection_id_from_logs(const LogCapture& logs) {
  for (const auto& line : logs.lines("client")) {
    const std::string prefix = "SERVICE_DISCOVERY -> CONNECTING ";
    if (line.text.rfind(prefix, 0) == 0) return line.text.substr(prefix.size());
  }
  return {};
}

std::string own_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name);
  return name;
}

TEST(ClientHandshake, WholeAttemptPublishesEveryStateAndAuthenticatesInKeyOrder) {
  RigOptions options;
  options.service = fast_heartbeat();
  ClientRig rig(options);
  rig.start();

  auto handshaked = rig.wait_status(ClientStatus::handshaked, kAttempt);
  ASSERT_TRUE(handshaked) << rig.logs().dump();
  const std::string port = std::to_string(rig.service().connection_port());

  // Every state once, in order, each with its info.
  auto statuses = rig.statuses();
  ASSERT_EQ(statuses.size(), 5u);
  EXPECT_EQ(rig.status_kinds(),
            (std::vector<ClientStatus>{ClientStatus::disconnected, ClientStatus::service_discovery,
                                       ClientStatus::connecting, ClientStatus::connected,
                                       ClientStatus::handshaked}));
  EXPECT_EQ(statuses[0].connection.info, (Json{{"reason", "just started"}}));
  EXPECT_EQ(statuses[0].connection.account_id, std::nullopt);
  const std::string server = statuses[1].connection.info.at("server").get<std::string>();
  EXPECT_EQ(server.rfind(rig.service().base_url() + "/client/discover?", 0), 0u) << server;
  EXPECT_EQ(statuses[2].connection.info.at("address"),
            Json::array({"127.0.0.1", rig.service().connection_port()}));
  EXPECT_TRUE(statuses[2].connection.info.contains("remote_address"));
  EXPECT_EQ(statuses[3].connection.info.at("address"),
            Json::array({"127.0.0.1", rig.service().connection_port()}));
  EXPECT_EQ(statuses[3].connection.info.at("local_address")[0], "127.0.0.1");
  EXPECT_EQ(statuses[4].connection.account_id, 4711);
  EXPECT_EQ(statuses[4].connection.info, (Json{{"account_id", 4711}, {"computer_id", 42}}));

  // The authenticate message as the server read it off the wire.
  auto authenticate = rig.service().wait_for_message("authenticate", 2000ms);
  ASSERT_TRUE(authenticate);
  const Json body = Json::parse(authenticate->body);
  std::vector<std::string> keys;
  for (const auto& item : body.at("payload").items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "computerName", "clientKey", "inet", "worldUuid",
                                            "instanceUuid", "connectionId", "hostname", "username", "version",
                                            "edition", "clientSessionId"}));
  const Json& auth = body.at("payload");
  EXPECT_EQ(auth["email"], rig.service().options().email);
  EXPECT_EQ(auth["computerName"], "test-computer");
  EXPECT_EQ(auth["clientKey"], rig.service().options().client_key);
  EXPECT_EQ(auth["inet"], "127.0.0.1");
  EXPECT_EQ(auth["worldUuid"], rig.world()->configuration.world_id);
  EXPECT_EQ(auth["instanceUuid"], rig.world()->state.instance_id);
  EXPECT_EQ(auth["connectionId"], connection_id_from_logs(rig.logs()));
  EXPECT_EQ(auth["hostname"], own_hostname());
  EXPECT_EQ(auth["username"], "test-user");
  EXPECT_EQ(auth["version"], build::version);
  EXPECT_EQ(auth["edition"], build::edition);
  EXPECT_EQ(auth["clientSessionId"].get<std::string>().size(), 36u);
  EXPECT_TRUE(rig.service().protocol_errors().empty()) << rig.service().protocol_errors().front();

  // The user-interface lines of the attempt, in order.
  ASSERT_TRUE(rig.wait_seen("core", core::LOG_TO_GUI, 5, 2));
  std::vector<std::pair<world::GuiLogEvent, std::string>> lines;
  for (const auto& line : rig.gui_lines()) lines.emplace_back(line.event, line.text);
  using E = world::GuiLogEvent;
  EXPECT_EQ(lines, (std::vector<std::pair<world::GuiLogEvent, std::string>>{
                       {E::CLIENT_FINDING_SERVER,
                        "Finding server with 127.0.0.1:" + std::to_string(rig.service().http_port()) + "."},
                       {E::CLIENT_CONNECTING, "Connecting " +
                                                  [&] {
                                                    const Json& remote =
                                                        statuses[2].connection.info.at("remote_address");
                                                    return remote.is_string() ? remote.get<std::string>()
                                                                              : std::string("None");
                                                  }() +
                                                  " -> 127.0.0.1:" + port + "."},
                       {E::CLIENT_CONNECTED, lines.size() > 2 ? lines[2].second : ""},
                       {E::CLIENT_HANDSHAKED, "Authenticated. Account email " +
                                                  rig.service().options().email + ". Account id 4711."},
                       {E::CLIENT_HANDSHAKED, "Computer name TEST-COMPUTER. Computer id 42."}}));
  EXPECT_NE(lines.at(2).second.find("-> 127.0.0.1:" + port + "."), std::string::npos) << lines.at(2).second;

  // The computer id was new: core gets a copy with it; the held account stays as it was.
  auto update = rig.core().wait_for(core::UPDATE_ACCOUNT, 2);
  ASSERT_TRUE(update);
  auto copy = payload_as<std::shared_ptr<world::Account>>(update->payload);
  EXPECT_NE(copy, rig.world()->configuration.account);
  EXPECT_EQ(copy->computer_id(), 42);
  EXPECT_EQ(copy->email(), rig.service().options().email);
  EXPECT_EQ(rig.world()->configuration.account->computer_id(), std::nullopt);

  // Heartbeats go out every second from the connect on.
  EXPECT_TRUE(rig.service().wait_for_message("HEARTBEAT", 3000ms, 1));

  // After the hand-shake server messages are published whole, and "send" requests reach the server.
  ASSERT_EQ(rig.service().send_message("printer.list", Json{{"a", 1}}), 1);
  ASSERT_TRUE(rig.wait_seen("watcher", client::connection::SERVER_MESSAGE, 1, 2));
  std::optional<Json> published;
  for (const auto& seen : rig.seen("watcher"))
    if (seen.event == client::connection::SERVER_MESSAGE) published = payload_as<Json>(seen.payload);
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, (Json{{"event", "printer.list"},
                              {"payload", {{"a", 1}}},
                              {"connection_id", connection_id_from_logs(rig.logs())}}));
  rig.send(core::SEND_SERVER,
           Json{{"event", "printjob.status"}, {"payload", {{"id", 7}, {"status", "done"}}}});
  auto sent = rig.service().wait_for_message("printjob.status", 2000ms);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload, (Json{{"id", 7}, {"status", "done"}}));
  // A shared request, as the core keeps its prepared answer, goes out in the same bytes; the
  // client's share of it outlives the sender's.
  {
    auto shared = std::make_shared<const Json>(
        Json{{"event", "printjob.status"}, {"payload", {{"id", 7}, {"status", "done"}}}});
    rig.send(core::SEND_SERVER, SharedJson(shared));
    shared.reset();
  }
  auto sent_shared = rig.service().wait_for_message("printjob.status", 2000ms, 1);
  ASSERT_TRUE(sent_shared);
  EXPECT_EQ(sent_shared->body, sent->body);

  // The copy coming back through core differs only in the computer id: no reconnect.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.statuses().size(), 5u);

  // The client key went to the server only, never into a log line.
  for (const auto& line : rig.logs().lines())
    EXPECT_EQ(line.text.find(rig.service().options().client_key), std::string::npos)
        << line.logger << ": " << line.text;
}

TEST(ClientHandshake, RequestDisconnectStopsRetryingAndRequestConnectStartsAgain) {
  ClientRig rig;
  rig.start();
  ASSERT_TRUE(rig.wait_status(ClientStatus::handshaked, kAttempt)) << rig.logs().dump();

  rig.send(core::REQUEST_DISCONNECT, std::string("user asked"));
  auto disconnected = rig.wait_status(ClientStatus::disconnected, 5, 1);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->connection.info, (Json{{"reason", "user asked"}}));
  auto queued = rig.next_disconnected(5);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->reason, "Disconnected and not scheduled to reconnect.");
  EXPECT_TRUE(rig.logs().wait_for("reconnect not requested"));
  EXPECT_TRUE(rig.logs().contains("client", logs::Level::info, "HANDSHAKED --> DISCONNECTED: user asked"));
  EXPECT_TRUE(rig.logs().wait_for("socket orderly shutdown in"));
  // Closing takes one system call; a figure far off means two clocks were mixed up.
  for (const auto& line : rig.logs().lines("client")) {
    const auto at = line.text.find("socket orderly shutdown in ");
    if (at != std::string::npos) {
      EXPECT_LT(std::stol(line.text.substr(at + 27)), 250) << line.text;
    }
  }
  // The server sees the connection end.
  for (int i = 0; i < 300 && rig.service().connections_open() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.service().connections_open(), 0);

  // Nothing follows on its own; a "send" while disconnected is only logged.
  rig.send(core::SEND_SERVER, Json{{"event", "printjob.status"}, {"payload", Json::object()}});
  EXPECT_TRUE(rig.logs().wait_for("client -> DISCONNECTED unhandled 'send'"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(rig.wait_status(ClientStatus::service_discovery, 0, disconnected->index + 1));

  // "request_connect" works in the disconnected state too, and at once.
  const double asked = monotonic();
  rig.send(core::REQUEST_CONNECT, std::string("user wants it back"));
  auto again = rig.wait_status(ClientStatus::service_discovery, 5, disconnected->index + 1);
  ASSERT_TRUE(again);
  EXPECT_LT(again->at - asked, 0.5);
  EXPECT_TRUE(rig.logs().contains("DISCONNECTED --> DISCONNECTED: user wants it back"));
  EXPECT_TRUE(rig.wait_status(ClientStatus::handshaked, kAttempt, again->index));
  EXPECT_EQ(rig.service().handshakes(), 2);
}

TEST(ClientHandshake, RefusedAuthenticationIsReportedToCoreAndTheMainLoop) {
  RigOptions options;
  options.service = fast_heartbeat();
  ClientRig rig(options);
  dev_service::Behaviour refuse;
  refuse.kind = dev_service::Misbehaviour::refuse_authentication;
  rig.service().set_behaviour(refuse);
  rig.start();

  auto logout = rig.core().wait_for(core::REQUEST_LOGOUT, kAttempt);
  ASSERT_TRUE(logout) << rig.logs().dump();
  const std::string reason = "failed to authenticate because \"Invalid credentials\"";
  EXPECT_EQ(payload_as<Json>(logout->payload), (Json{{"reason", reason}}));
  auto queued = rig.next_disconnected(2);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->reason, reason);
  // The state stays connected until core asks for the disconnect.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.status_kinds().back(), ClientStatus::connected);
  EXPECT_EQ(rig.service().handshakes(), 0);
  // Heartbeats go out from the connect on, hand-shake or not.
  EXPECT_TRUE(rig.service().wait_for_message("HEARTBEAT", 3000ms));
  EXPECT_TRUE(rig.service().protocol_errors().empty()) << rig.service().protocol_errors().front();

  rig.send(core::REQUEST_DISCONNECT, reason);
  auto disconnected = rig.wait_status(ClientStatus::disconnected, 5, 1);
  ASSERT_TRUE(disconnected);
  EXPECT_TRUE(rig.next_disconnected(2));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(rig.status_kinds().back(), ClientStatus::disconnected);
}

struct MissingCase {
  const char* name;
  bool no_email;
  bool no_client_key;
  std::optional<std::string> email;
  std::string logged;
};

class ClientMissingCredentials : public ::testing::TestWithParam<MissingCase> {};

TEST_P(ClientMissingCredentials, NoAttemptStartsAndTheMainLoopIsTold) {
  const auto& c = GetParam();
  RigOptions options;
  options.no_email = c.no_email;
  options.no_client_key = c.no_client_key;
  options.email = c.email;
  ClientRig rig(options);
  rig.start();

  auto queued = rig.next_disconnected(3);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->reason, "No ClientKey. Unable to connect.");
  EXPECT_TRUE(rig.logs().contains("client", logs::Level::warning,
                                  "Not connecting to server. Account is missing fields: " + c.logged));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.status_kinds(), std::vector<ClientStatus>{ClientStatus::disconnected});
  EXPECT_TRUE(rig.service().http_requests().empty());
  EXPECT_FALSE(rig.next_disconnected(0.1));

  // Credentials arriving later start an attempt at once.
  auto account = std::make_shared<world::Account>(rig.service().options().email,
                                                  rig.service().options().client_key, std::nullopt);
  rig.publish(core::UPDATE_ACCOUNT, account);
  EXPECT_TRUE(rig.wait_status(ClientStatus::handshaked, kAttempt)) << rig.logs().dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientMissingCredentials,
    ::testing::Values(MissingCase{"no_email", true, false, std::nullopt, "email"},
                      MissingCase{"no_client_key", false, true, std::nullopt, "client_key"},
                      MissingCase{"neither", true, true, std::nullopt, "email, client_key"},
                      MissingCase{"empty_email", false, false, std::string(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientHandshake, NewClientKeyReconnectsAtOnceAndComputerIdAloneDoesNot) {
  ClientRig rig;
  ASSERT_TRUE(rig.start_and_settle(kAttempt)) << rig.logs().dump();
  const std::size_t before = rig.statuses().size();

  // Another object, same e-mail and key, other computer id.
  auto same =
      std::make_shared<world::Account>(rig.service().options().email, rig.service().options().client_key, 99);
  rig.publish(core::UPDATE_ACCOUNT, same);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(rig.statuses().size(), before);

  auto rekeyed = std::make_shared<world::Account>(rig.service().options().email, "another-key", 99);
  const double sent = monotonic();
  rig.publish(core::UPDATE_ACCOUNT, rekeyed);
  auto disconnected = rig.wait_status(ClientStatus::disconnected, 5, before);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->connection.info, (Json{{"reason", "account settings changed"}}));
  auto next = rig.wait_status(ClientStatus::service_discovery, 5, disconnected->index);
  ASSERT_TRUE(next);
  EXPECT_LT(next->at - sent, 0.5);
  // The new attempt authenticates with the new key (which this service refuses).
  auto logout = rig.core().wait_for(core::REQUEST_LOGOUT, kAttempt);
  ASSERT_TRUE(logout);
  auto attempts = rig.service().auth_attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].payload["clientKey"], "another-key");
  EXPECT_FALSE(attempts[1].accepted);
}

TEST(ClientHandshake, KeyOnlyLoginLearnsItsEmailAndReconnectsWithIt) {
  RigOptions options;
  options.service.key_only_email = world::AUTH_WITH_CLIENT_KEY_EMAIL;
  options.email = world::AUTH_WITH_CLIENT_KEY_EMAIL;
  options.computer_id = 42;  // already known: only the e-mail is new
  ClientRig rig(options);
  rig.start();
  auto first = rig.wait_status(ClientStatus::handshaked, kAttempt);
  ASSERT_TRUE(first) << rig.logs().dump();

  auto update = rig.core().wait_for(core::UPDATE_ACCOUNT, 2);
  ASSERT_TRUE(update);
  auto copy = payload_as<std::shared_ptr<world::Account>>(update->payload);
  EXPECT_EQ(copy->email(), "Id 4711");
  EXPECT_EQ(copy->computer_id(), 42);
  EXPECT_EQ(rig.world()->configuration.account->email(), world::AUTH_WITH_CLIENT_KEY_EMAIL);

  // Core publishes the copy back: the e-mail changed, so the client reconnects at once with it,
  // and the service knows the account by that e-mail too.
  auto disconnected = rig.wait_status(ClientStatus::disconnected, 5, first->index);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->connection.info, (Json{{"reason", "account settings changed"}}));
  auto second = rig.wait_status(ClientStatus::handshaked, kAttempt, disconnected->index);
  ASSERT_TRUE(second) << rig.logs().dump();
  EXPECT_EQ(second->connection.account_id, 4711);
  auto attempts = rig.service().auth_attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].payload["email"], world::AUTH_WITH_CLIENT_KEY_EMAIL);
  EXPECT_EQ(attempts[1].payload["email"], "Id 4711");
  EXPECT_TRUE(attempts[1].accepted) << attempts[1].reason;
  EXPECT_FALSE(rig.core().wait_for(core::REQUEST_LOGOUT, 0.5));
  // The learned e-mail is the one held now: nothing more to tell core, no further reconnect.
  EXPECT_FALSE(rig.wait_status(ClientStatus::disconnected, 1, second->index));
}

struct HttpChange {
  const char* name;
  std::function<void(world::HttpConfig&)> change;
  bool reconnects;
  // A password the change brings, which no log or user-interface line may show.
  std::string secret = {};
};

class ClientHttpConfigChange : public ::testing::TestWithParam<HttpChange> {};

TEST_P(ClientHttpConfigChange, ReconnectsOnlyForProxyOrCertificateChecking) {
  const auto& c = GetParam();
  ClientRig rig;
  ASSERT_TRUE(rig.start_and_settle(kAttempt)) << rig.logs().dump();
  const std::size_t before = rig.statuses().size();

  auto changed = std::make_shared<world::HttpConfig>(*rig.http_config());
  c.change(*changed);
  const double sent = monotonic();
  rig.publish(core::HTTP_CONFIG_UPDATE, changed);
  if (c.reconnects) {
    auto disconnected = rig.wait_status(ClientStatus::disconnected, 5, before);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->connection.info, (Json{{"reason", "HTTP configuration changed"}}));
    auto next = rig.wait_status(ClientStatus::service_discovery, 5, disconnected->index);
    ASSERT_TRUE(next);
    EXPECT_LT(next->at - sent, 0.5);
    if (!c.secret.empty()) {
      // The attempt through the proxy fails; nothing it logged or showed carries the password.
      ASSERT_TRUE(rig.wait_status(ClientStatus::disconnected, 15, next->index)) << rig.logs().dump();
      for (const auto& line : rig.logs().lines())
        EXPECT_EQ(line.text.find(c.secret), std::string::npos) << line.logger << ": " << line.text;
      for (const auto& line : rig.gui_lines())
        EXPECT_EQ(line.text.find(c.secret), std::string::npos) << line.text;
    }
  } else {
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(rig.statuses().size(), before);
    // The next attempt uses the new engine: with libcurl it reaches the hand-shake again.
    rig.send(core::REQUEST_CONNECT, std::string("again"));
    EXPECT_TRUE(rig.wait_status(ClientStatus::handshaked, kAttempt, before));
    EXPECT_EQ(rig.service().handshakes(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientHttpConfigChange,
    ::testing::Values(HttpChange{"engine_only", [](world::HttpConfig& c) { c.engine = "pycurl"; }, false},
                      HttpChange{"ssl_verify", [](world::HttpConfig& c) { c.ssl_verify = false; }, true},
                      HttpChange{"proxy_added",
                                 [](world::HttpConfig& c) {
                                   c.proxy = world::Proxy{"socks5", "127.0.0.1", "1", std::nullopt};
                                 },
                                 true},
                      HttpChange{"proxy_with_password_added",
                                 [](world::HttpConfig& c) {
                                   c.proxy = world::Proxy{"http", "127.0.0.1", "1",
                                                          std::make_pair(std::string("proxy-user"),
                                                                         std::string("proxy-s3cret"))};
                                 },
                                 true, "proxy-s3cret"}),
    [](const auto& info) { return std::string(info.param.name); });

// Late messages of an attempt that is over, and timers that find their attempt gone, change nothing.
TEST(ClientHandshake, MessagesOfOlderAttemptsAreDroppedWithTheirLogLines) {
  ClientRig rig;
  ASSERT_TRUE(rig.start_and_settle(kAttempt)) << rig.logs().dump();
  const std::size_t before = rig.statuses().size();
  const std::string old_id = "00000000-0000-4000-8000-000000000000";

  rig.send(Client::WAIT_OVER);
  EXPECT_TRUE(rig.logs().wait_for("client -> HANDSHAKED unhandled 'wait_over'"));
  rig.send(Client::SOCKET_ERROR, client::connection::SocketError{"gone", "listening thread", old_id, 1});
  EXPECT_TRUE(rig.logs().wait_for("C-" + old_id + " [historical] socket listening thread error; gone"));
  rig.send(client::connection::SERVER_MESSAGE,
           Json{{"event", "x.y"}, {"payload", 1}, {"connection_id", old_id}});
  EXPECT_TRUE(
      rig.logs().wait_for("client ignoring server message 'x.y' for old connection '" + old_id + "'"));
  client::connection::ServiceDiscoveryPayload discovery;
  discovery.connection_id = old_id;
  discovery.address = "127.0.0.1";
  discovery.port = 1;
  discovery.version = "1";
  rig.send(Client::SERVICE_DISCOVERY, discovery);
  EXPECT_TRUE(rig.logs().wait_for("C-" + old_id + " no longer in service discovery"));
  rig.send(Client::SERVICE_DISCOVERY_FAIL, std::pair<std::string, std::string>(old_id, "late"));
  EXPECT_TRUE(rig.logs().wait_for([&](const LogLine& l) {
    return l.text == "C-" + old_id + " no longer in service discovery" && l.level == logs::Level::warning;
  }));
  rig.send(Client::CONNECTING_REMINDER, old_id);
  rig.send(Client::HEARTBEAT_REMINDER, old_id);
  rig.send("no_such_event", 1);
  EXPECT_TRUE(rig.logs().wait_for("client -> HANDSHAKED unhandled 'no_such_event'"));

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.statuses().size(), before);
  EXPECT_EQ(rig.status_kinds().back(), ClientStatus::handshaked);
}

}  // namespace
}  // namespace korvalith::test

namespace korvalith::test {
namespace {

struct ProtocolLogCase {
  const char* name;
  bool openable;
};

class ClientProtocolLog : public ::testing::TestWithParam<ProtocolLogCase> {};

TEST_P(ClientProtocolLog, RecordsTheTrafficOrRunsWithoutWhenTheFileCannotBeOpened) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("korvalith-protocol-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto not_a_folder = dir / "file";
  std::ofstream(not_a_folder) << "x";
  const auto path = GetParam().openable ? dir / "protocol.log" : not_a_folder / "protocol.log";

  {
    RigOptions options;
    options.protocol_log = path.string();
    ClientRig rig(options);
    rig.start();
    ASSERT_TRUE(rig.wait_status(ClientStatus::handshaked, kAttempt)) << rig.logs().dump();
    ASSERT_TRUE(rig.core().wait_for(core::UPDATE_ACCOUNT, 2));
    if (GetParam().openable) {
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("\"type\":\"authenticate\""), std::string::npos) << text;
      EXPECT_NE(text.find("client->server"), std::string::npos);
      EXPECT_NE(text.find("server->client"), std::string::npos);
      EXPECT_FALSE(rig.logs().contains("Protocol logwriter; "));
    } else {
      EXPECT_TRUE(rig.logs().contains("client", logs::Level::error, "Protocol logwriter; "));
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientProtocolLog,
                         ::testing::Values(ProtocolLogCase{"openable", true},
                                           ProtocolLogCase{"not_openable", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalith::test

namespace korvalith::test {
namespace {

// A development override of the server address: the connect goes where the override says, the
// published status keeps the discovered address.
TEST(ClientOverride, ConnectsToTheOverrideAndPublishesTheDiscoveredAddress) {
  struct Case {
    bool port_differs;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.port_differs ? "override differs" : "override equals discovery");
    ClientRig rig;
    rig.service().start();
    test::RefusedPort refused;
    const int discovered = c.port_differs ? refused.port() : rig.service().connection_port();
    rig.service().set_discovery_target("127.0.0.1", discovered);
    rig.set_override_server_address({std::string("127.0.0.1"), rig.service().connection_port()});
    rig.start(false);
    auto& overridden = rig;
    auto handshaked = overridden.wait_status(ClientStatus::handshaked, kAttempt);
    ASSERT_TRUE(handshaked) << overridden.logs().dump();
    EXPECT_EQ(overridden.statuses().at(2).connection.info.at("address"),
              Json::array({"127.0.0.1", discovered}));
    EXPECT_FALSE(overridden.logs().contains("service discovery address override"));
    EXPECT_EQ(overridden.logs().contains("service discovery port override: " + std::to_string(discovered) +
                                         " -> " + std::to_string(rig.service().connection_port())),
              c.port_differs);
  }
}

}  // namespace
}  // namespace korvalith::test
