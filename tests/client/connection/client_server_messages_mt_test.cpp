// The hand-shake and the server messages around it against a scripted server: what counts as
// success, ids given as texts or whole floats and ids refused, messages before and after the
// hand-shake, an "error" without a message.

#include <cstdint>
#include <filesystem>
#include <thread>

#include "client/connection/client_rig.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "support/tls_server.hpp"

namespace korvalith::test {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::pair<std::string, Json>>;

struct ServerScript {
  Messages before_authentication;
  double delay_authentication = 0;
  Json response;
  Messages after_response;
};

// Plays the server's side of one connection: sends the messages in turn, answers the client's
// "authenticate" with the response, then keeps the connection open.
test::TlsServer::Script play(ServerScript script) {
  return [script](test::TlsServer::Peer& peer) {
    auto send = [&](const std::string& type, const Json& payload) {
      auto frame = client::transport::frame_message(type, payload);
      peer.write(frame.header);
      peer.write(frame.body);
    };
    auto read = [&]() -> std::optional<std::string> {
      while (!peer.stopping()) {
        auto header = peer.read_exact(client::transport::HEADER_SIZE, 5);
        if (header.size() < client::transport::HEADER_SIZE) return std::nullopt;
        auto body = peer.read_exact(client::transport::read_header(header), 5);
        auto decoded = client::transport::read_message(body);
        if (decoded.type != "HEARTBEAT") return decoded.type.get<std::string>();
      }
      return std::nullopt;
    };
    for (const auto& [type, payload] : script.before_authentication) send(type, payload);
    std::this_thread::sleep_for(std::chrono::duration<double>(script.delay_authentication));
    send("authentication", Json::object());
    if (read() != "authenticate") return;
    send("authenticate.response", script.response);
    for (const auto& [type, payload] : script.after_response) send(type, payload);
    while (!peer.stopping()) {
      if (peer.read_some(65536, 0.2).empty()) std::this_thread::sleep_for(20ms);
    }
  };
}

class ScriptedServer {
 public:
  explicit ScriptedServer(ServerScript script)
      : dir_(std::filesystem::temp_directory_path() /
             ("korvalith-scripted-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))),
        ca_((std::filesystem::create_directories(dir_), dir_)),
        server_(ca_.issue("server", "127.0.0.1", {}, {"127.0.0.1"}), play(std::move(script))) {}
  ~ScriptedServer() { std::filesystem::remove_all(dir_); }
  int port() const { return server_.port(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  dev_service::CertificateAuthority ca_;
  test::TlsServer server_;
};

RigOptions unverified() {
  RigOptions options;
  options.ssl_verify = false;  // the scripted server has its own authority
  return options;
}

enum class Outcome { handshaked, refused, malformed };

struct ResponseCase {
  const char* name;
  Json response;
  Outcome outcome;
  std::pair<std::int64_t, std::int64_t> ids = {};  // when handshaked
};

class ClientAuthenticateResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ClientAuthenticateResponse, SucceedsOnATrueValueWithWholeIdsAndRefusesOtherwise) {
  const auto& c = GetParam();
  ClientRig rig(unverified());
  std::optional<ScriptedServer> server;
  server.emplace(ServerScript{{}, 0, c.response, {}});
  rig.service().set_discovery_target("127.0.0.1", server->port());
  rig.start();

  switch (c.outcome) {
    case Outcome::handshaked: {
      auto handshaked = rig.wait_status(ClientStatus::handshaked, 10);
      ASSERT_TRUE(handshaked) << rig.logs().dump();
      EXPECT_EQ(handshaked->connection.account_id, c.ids.first);
      EXPECT_EQ(handshaked->connection.info,
                (Json{{"account_id", c.ids.first}, {"computer_id", c.ids.second}}));
      break;
    }
    case Outcome::refused: {
      auto logout = rig.core().wait_for(core::REQUEST_LOGOUT, 10);
      ASSERT_TRUE(logout) << rig.logs().dump();
      EXPECT_EQ(payload_as<Json>(logout->payload),
                (Json{{"reason", "failed to authenticate because \"nope\""}}));
      auto queued = rig.next_disconnected(2);
      ASSERT_TRUE(queued);
      EXPECT_EQ(queued->reason, "failed to authenticate because \"nope\"");
      EXPECT_EQ(rig.status_kinds().back(), ClientStatus::connected);
      break;
    }
    case Outcome::malformed: {
      // The reply is refused as a whole: an error line naming the id, no hand-shake, no logout,
      // and the connection stays as it was.
      ASSERT_TRUE(rig.logs().wait_for([](const LogLine& l) {
        return l.level == logs::Level::error &&
               l.text.find("authenticate.response \"accountId\"") != std::string::npos;
      })) << rig.logs().dump();
      EXPECT_FALSE(rig.wait_status(ClientStatus::handshaked, 0.5));
      EXPECT_FALSE(rig.core().wait_for(core::REQUEST_LOGOUT, 0.1));
      EXPECT_EQ(rig.status_kinds().back(), ClientStatus::connected);
      EXPECT_FALSE(rig.core().wait_for(core::UPDATE_ACCOUNT, 0.1));
      break;
    }
  }
  rig.send(core::REQUEST_DISCONNECT, std::string("done"));
  auto stopped = rig.next_disconnected(5);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->reason, "Disconnected and not scheduled to reconnect.");
  EXPECT_TRUE(rig.wait_status(ClientStatus::disconnected, 5, 1, [](const world::Connection& c) {
    return c.info.value("reason", Json()) == "done";
  }));
  server.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAuthenticateResponse,
    ::testing::Values(
        ResponseCase{"ids_as_numbers",
                     Json{{"success", true}, {"accountId", 42}, {"id", 7}},
                     Outcome::handshaked,
                     {42, 7}},
        ResponseCase{"ids_as_texts",
                     Json{{"success", true}, {"accountId", "42"}, {"id", " 7 "}},
                     Outcome::handshaked,
                     {42, 7}},
        ResponseCase{"ids_as_whole_floats",
                     Json{{"success", true}, {"accountId", 4711.0}, {"id", 7.0}},
                     Outcome::handshaked,
                     {4711, 7}},
        ResponseCase{"largest_id",
                     Json{{"success", true}, {"accountId", INT64_MAX}, {"id", 7}},
                     Outcome::handshaked,
                     {INT64_MAX, 7}},
        ResponseCase{
            "success_one", Json{{"success", 1}, {"accountId", 5}, {"id", 6}}, Outcome::handshaked, {5, 6}},
        ResponseCase{"success_text",
                     Json{{"success", "yes"}, {"accountId", 5}, {"id", 6}},
                     Outcome::handshaked,
                     {5, 6}},
        ResponseCase{"false", Json{{"success", false}, {"errorMessage", "nope"}}, Outcome::refused},
        ResponseCase{"zero", Json{{"success", 0}, {"errorMessage", "nope"}}, Outcome::refused},
        ResponseCase{"empty_text", Json{{"success", ""}, {"errorMessage", "nope"}}, Outcome::refused},
        ResponseCase{"null", Json{{"success", nullptr}, {"errorMessage", "nope"}}, Outcome::refused},
        ResponseCase{"id_with_a_fraction", Json{{"success", true}, {"accountId", 4711.5}, {"id", 7}},
                     Outcome::malformed},
        ResponseCase{"id_above_the_range", Json{{"success", true}, {"accountId", UINT64_MAX}, {"id", 7}},
                     Outcome::malformed},
        ResponseCase{"id_as_huge_float", Json{{"success", true}, {"accountId", 1e300}, {"id", 7}},
                     Outcome::malformed},
        ResponseCase{"id_as_text_of_a_fraction", Json{{"success", true}, {"accountId", "4711.0"}, {"id", 7}},
                     Outcome::malformed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientServerMessages, BeforeTheHandshakeOnlyTheHandshakeCounts) {
  ClientRig rig(unverified());
  std::optional<ScriptedServer> server;
  server.emplace(ServerScript{
      {{"printer.list", Json{{"a", 1}}}}, 1.0, Json{{"success", true}, {"accountId", 42}, {"id", 7}}, {}});
  rig.service().set_discovery_target("127.0.0.1", server->port());
  rig.start();

  auto connected = rig.wait_status(ClientStatus::connected, 10);
  ASSERT_TRUE(connected) << rig.logs().dump();
  rig.send(core::SEND_SERVER, Json{{"event", "printjob.status"}, {"payload", Json::object()}});
  EXPECT_TRUE(rig.logs().wait_for("client -> CONNECTED unhandled 'send'"));
  EXPECT_TRUE(rig.logs().wait_for([](const LogLine& l) {
    return l.level == logs::Level::error && l.text == "unexpected server message 'printer.list' {\"a\":1}";
  }));
  ASSERT_TRUE(rig.wait_status(ClientStatus::handshaked, 10));
  // The early message was not published.
  EXPECT_FALSE(rig.wait_seen("watcher", client::connection::SERVER_MESSAGE, 1, 0.3));
  server.reset();
}

TEST(ClientServerMessages, AfterTheHandshakeEverythingIsPublishedAndAnErrorWithoutMessageEndsIt) {
  ClientRig rig(unverified());
  std::optional<ScriptedServer> server;
  server.emplace(ServerScript{
      {},
      0,
      Json{{"success", true}, {"accountId", 42}, {"id", 7}},
      {{"authentication", Json::object()}, {"printer.list", Json{{"a", 1}}}, {"error", Json::object()}}});
  rig.service().set_discovery_target("127.0.0.1", server->port());
  rig.start();

  auto handshaked = rig.wait_status(ClientStatus::handshaked, 10);
  ASSERT_TRUE(handshaked) << rig.logs().dump();
  ASSERT_TRUE(rig.wait_seen("watcher", client::connection::SERVER_MESSAGE, 2, 5));
  std::vector<std::string> published;
  for (const auto& seen : rig.seen("watcher"))
    if (seen.event == client::connection::SERVER_MESSAGE)
      published.push_back(payload_as<Json>(seen.payload).at("event").get<std::string>());
  EXPECT_EQ(published, (std::vector<std::string>{"authentication", "printer.list"}));
  // Only one "authenticate" went out: the second "authentication" was not answered.
  EXPECT_EQ(rig.logs().count("send server msg         'authenticate'"), 1u);

  auto disconnected = rig.wait_status(ClientStatus::disconnected, 5, handshaked->index);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->connection.info, (Json{{"reason", nullptr}}));
  EXPECT_TRUE(rig.logs().contains("client", logs::Level::error, "server error: {}"));
  EXPECT_TRUE(rig.logs().contains("HANDSHAKED --> DISCONNECTED: None"));
  EXPECT_TRUE(rig.logs().wait_for("... reconnecting in 10000ms"));
  ASSERT_TRUE(rig.wait_seen("core", core::LOG_TO_GUI, 6, 2));
  const auto lines = rig.gui_lines();
  EXPECT_EQ(lines.back().event, world::GuiLogEvent::CLIENT_DISCONNECTED);
  EXPECT_EQ(lines.back().text.substr(lines.back().text.size() - 7), "; None.") << lines.back().text;
  server.reset();
}

// Text the server chose shows escaped in log and user-interface lines: it cannot forge a line,
// move the terminal's cursor or end the text early with a NUL.
TEST(ClientServerMessages, PeerTextShowsEscapedInLogAndUserInterfaceLines) {
  const std::string error_text("stop\0here\r\nINFO forged \x1b[2J", 27);
  const std::string shown = "stop\\x00here\\r\\nINFO forged \\x1b[2J";
  ClientRig rig(unverified());
  std::optional<ScriptedServer> server;
  server.emplace(ServerScript{{{"odd\ntype\x1b", Json{{"x", 1}}}},
                              0,
                              Json{{"success", true}, {"accountId", 42}, {"id", 7}},
                              {{"error", Json{{"message", error_text}}}}});
  rig.service().set_discovery_target("127.0.0.1", server->port());
  rig.start();

  auto handshaked = rig.wait_status(ClientStatus::handshaked, 10);
  ASSERT_TRUE(handshaked) << rig.logs().dump();
  auto disconnected = rig.wait_status(ClientStatus::disconnected, 5, handshaked->index);
  ASSERT_TRUE(disconnected);
  // The published status keeps the value as it came.
  EXPECT_EQ(disconnected->connection.info, (Json{{"reason", error_text}}));

  EXPECT_TRUE(rig.logs().contains("unexpected server message 'odd\\ntype\\x1b' {\"x\":1}"))
      << rig.logs().dump();
  EXPECT_TRUE(rig.logs().contains("HANDSHAKED --> DISCONNECTED: " + shown)) << rig.logs().dump();
  ASSERT_TRUE(rig.wait_seen("core", core::LOG_TO_GUI, 6, 2));
  const auto lines = rig.gui_lines();
  EXPECT_EQ(lines.back().event, world::GuiLogEvent::CLIENT_DISCONNECTED);
  EXPECT_TRUE(lines.back().text.ends_with("; " + shown + ".")) << lines.back().text;
  for (const auto& line : rig.logs().lines()) {
    if (line.logger != "client") continue;
    EXPECT_EQ(line.text.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos) << line.text;
  }
  server.reset();
}

// A refusal quotes the server's error message; the reason core and the main loop get shows it
// escaped.
TEST(ClientServerMessages, RefusalReasonShowsTheServersTextEscaped) {
  ClientRig rig(unverified());
  std::optional<ScriptedServer> server;
  server.emplace(
      ServerScript{{}, 0, Json{{"success", false}, {"errorMessage", std::string("no\0pe\n", 6)}}, {}});
  rig.service().set_discovery_target("127.0.0.1", server->port());
  rig.start();
  auto logout = rig.core().wait_for(core::REQUEST_LOGOUT, 10);
  ASSERT_TRUE(logout) << rig.logs().dump();
  EXPECT_EQ(payload_as<Json>(logout->payload),
            (Json{{"reason", "failed to authenticate because \"no\\x00pe\\n\""}}));
  auto queued = rig.next_disconnected(2);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->reason, "failed to authenticate because \"no\\x00pe\\n\"");
  server.reset();
}

}  // namespace
}  // namespace korvalith::test
