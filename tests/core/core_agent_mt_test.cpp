#include "korvalith/core/core_agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "korvalith/build/constants.hpp"
#include "korvalith/core/events.hpp"
#include "korvalith/core/payloads.hpp"
#include "korvalith/util/clocks.hpp"
#include "korvalith/weighingscales/messages.hpp"
#include "korvalith/world/gui_log.hpp"
#include "korvalith/world/gui_show_app.hpp"
#include "support/core_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/upload_server.hpp"

namespace korvalith::core {
namespace {

using test::CoreFixture;
using test::LogCapture;
using world::Component;
using world::GuiLog;
using world::GuiLogEvent;
using world::GuiShowApp;
using world::GuiState;

// A stand-in xdg-open first on PATH for the whole program (set before any thread starts): it
// appends each URL it is given to a file.
struct FakeOpener : ::testing::Environment {
  // Static because tests call opened() without having an instance of the environment.
  static inline std::filesystem::path folder;
  // Runs once before the first test, which is why the PATH change is in place before a fixture
  // starts agents that may look for xdg-open.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/korvalith-opener-XXXXXX";
    folder = ::mkdtemp(pattern);
    const auto script = folder / "xdg-open";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and run. The quoted "$1" and the fixed printf format keep a URL
    // with shell or percent characters on one line exactly as given.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (folder / "opened").string() << "'\n";
    ::chmod(script.c_str(), 0755);
    // PATH may be unset, and building a string from a null pointer is undefined, hence the
    // fallback below. The folder goes in front of the old value so that it wins over an installed
    // xdg-open.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (folder.string() + ":" + (path ? path : "")).c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Returns an empty text as long as the file does not exist: reading from the unopened stream
  // yields nothing. The browser test polls on exactly that.
  static std::string opened() {
    std::ifstream file(folder / "opened");
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object and deletes it, so nothing here may do so.
const auto* const fake_opener = ::testing::AddGlobalTestEnvironment(new FakeOpener);

// The result refers into the message passed in, which therefore has to outlive it. Calling this on
// an element of a temporary vector is fine only within a single expression.
const WorldChanged& world_changed(const actors::Publish& publish) {
  return payload_as<WorldChanged>(publish.payload);
}

TEST(CoreAgentStart, SubscribesInOrderShowsTheVersionLineAndArmsTheProcessTimer) {
  LogCapture capture;
  // Taken before the fixture exists, so the measured delay includes its construction. It can come
  // out longer than the real delay but not shorter, which keeps the lower bound of 0.1 s reliable.
  const double started = monotonic();
  // One answered request gives exactly one extra cycle: the first cycle's request is answered, the
  // second cycle's request is left open.
  CoreFixture f({.scheduler_answers = 1});

  // The first statistics come a tenth of a second after the start: not at once, and long
  // before the first scheduled cycle (the slack is for a loaded machine).
  const auto first_stats = f.wait_publication(PROCESS_INFO);
  ASSERT_TRUE(first_stats.has_value());
  const double first_delay = monotonic() - started;
  EXPECT_GE(first_delay, 0.1);
  EXPECT_LT(first_delay, 0.1 + 1.0);
  EXPECT_TRUE(payload_as<Json>(first_stats->payload).contains("num_threads"));

  // The whole list is compared, so an additional, missing or reordered subscription fails the
  // test.
  EXPECT_EQ(f.subscriptions(),
            (std::vector<std::string>{"printer_settings_changed", "printers_changed", "update_connection",
                                      "scales_enabled", "ssl_verify_update", "http_engine_update",
                                      "proxy_update", "retain_printjobs_update", "server_message"}));

  const auto version = f.wait_publication(LOG_TO_GUI);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(payload_as<GuiLog>(version->payload),
            (GuiLog{GuiLogEvent::APP_INFO, "v" + build::version + "-" + build::edition + " on linux."}));

  // Each cycle arms the next one through the scheduler, 30 s ahead, with no payload; the
  // stand-in scheduler answers the first request at once, which makes a second cycle.
  ASSERT_TRUE(f.wait_publication(PROCESS_INFO, 2).has_value());
  // The second request is waited for on its own because seeing the second statistics does not
  // prove that the next cycle has been armed yet.
  ASSERT_TRUE(f.scheduler->wait_for(actors::ScheduleAgent::SCHEDULE, 5.0, 2).has_value());
  for (const auto& m : f.scheduler->messages(actors::ScheduleAgent::SCHEDULE)) {
    EXPECT_EQ(m.sender, "core");
    const auto& request = payload_as<actors::ScheduleRequest>(m.payload);
    EXPECT_EQ(request.delay, 30.0);
    EXPECT_EQ(request.event, GET_PROCESS_INFO);
    EXPECT_FALSE(request.payload.has_value());
  }
  // Parsing without exceptions turns a line that is not JSON into a discarded value, for which
  // contains is false. Other proc_info lines are thus skipped instead of ending the test.
  EXPECT_TRUE(capture.wait_for([](const test::LogLine& line) {
    return line.logger == "proc_info" && line.level == logs::Level::info &&
           Json::parse(line.text, nullptr, false).contains("rss");
  }));
  // That nothing was sent can be checked only after the agent has worked through its messages, so
  // the sync has to come before the two checks below.
  f.sync();
  EXPECT_TRUE(f.systray->messages().empty());
  EXPECT_FALSE(f.core->is_handshaked());
}

// Rows that change one world field: what they change, which component they announce and
// whether the change reaches the store.
struct WorldRow {
  const char* name;
  std::string event;
  Payload payload;
  // Applied to three worlds per row: the live one before the event, where it must be false, then
  // the live one afterwards and the announced copy, where it must be true.
  std::function<bool(const world::World&)> changed;
  Component component;
  // False marks runtime state, for which the store must still read back as a default
  // configuration.
  bool stored;
};

// Each row sends one event and then follows the same value through the live world, the
// WORLD_CHANGED message and the store. A new event that changes a single world field can be
// covered by adding a row.
TEST(CoreAgentDispatch, WorldRowsChangeTheWorldAnnounceACopyAndStoreOnlyPersistentParts) {
  // The predicates in the table hold references to these values, so they must be declared before
  // it and live as long as it does.
  const Json printer_settings = {{"printer-1", {{"copies", 2}}}};
  const Json printers = {{"printer-1", "online"}};
  const Json scales = {{"/dev/ttyUSB0", {{"baud", 9600}}}};
  const Json device = {{"vendor_id", 1}, {"product_name", "Scale A"}};
  const world::Connection handshaked{world::ClientStatus::handshaked, 99, Json{{"account_id", 99}}};
  const world::Proxy proxy{"http", "proxy.lan", "3128", std::nullopt};

  // Each payload must differ from what a new world holds. The ssl verify row sends false, for
  // example, because true is the value it starts with.
  const std::vector<WorldRow> rows = {
      {"printer settings", PRINTER_SETTINGS_CHANGED, printer_settings,
       [&](const world::World& w) { return w.configuration.printer_settings == printer_settings; },
       Component::PrinterSettings, true},
      {"printers", PRINTERS_CHANGED, printers,
       [&](const world::World& w) { return w.state.printers == printers; }, Component::PrinterStatus, false},
      {"serial scales", SERIAL_SCALE_DEVICES_CHANGED, scales,
       [&](const world::World& w) { return w.configuration.serial_scales.devices == scales; },
       Component::SerialScales, true},
      {"proxy", PROXY_UPDATE, ProxyUpdate{{"proxy", proxy}},
       [&](const world::World& w) { return w.configuration.proxy == proxy; }, Component::Proxy, true},
      {"ssl verify", SSL_VERIFY_UPDATE, false,
       [](const world::World& w) { return !w.configuration.ssl_verify; }, Component::Configuration, true},
      {"http engine", HTTP_ENGINE_UPDATE, std::string("pycurl"),
       [](const world::World& w) { return w.configuration.http_engine == "pycurl"; },
       Component::Configuration, true},
      {"retain print jobs", RETAIN_PRINTJOBS_UPDATE, true,
       [](const world::World& w) { return w.configuration.retain_printjobs; }, Component::Configuration,
       true},
      {"connection", UPDATE_CONNECTION, handshaked,
       [&](const world::World& w) { return w.state.connection == handshaked; }, Component::Connection, false},
      {"whitelist", ADD_DEVICE_WHITELIST, device,
       [&](const world::World& w) { return w.configuration.scales_settings.whitelist.count(device) == 1; },
       Component::ScalesSettings, true},
      {"rename device", RENAME_SCALES_DEVICE, Json{{"device", device}, {"name", "Front desk"}},
       [&](const world::World& w) {
         // The complete device object is the key, so a rename has to carry the same fields that
         // the lookup uses.
         auto it = w.configuration.scales_settings.device_names.find(device);
         return it != w.configuration.scales_settings.device_names.end() && it->second == "Front desk";
       },
       Component::ScalesSettings, true},
      {"scales enabled", weighingscales::SCALES_ENABLED, true,
       [](const world::World& w) { return w.configuration.scales_settings.enabled; },
       Component::ScalesSettings, true},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture per row keeps earlier rows out of the publications, which is what makes the
    // count of exactly one announcement below valid.
    CoreFixture f;
    // Without this check a row whose value was already in the starting world would pass even if
    // the event did nothing.
    EXPECT_FALSE(row.changed(*f.world));
    f.send(row.event, row.payload);
    f.sync();
    EXPECT_TRUE(row.changed(*f.world));

    const auto announced = f.publications(WORLD_CHANGED);
    ASSERT_EQ(announced.size(), 1u);
    const auto& change = world_changed(announced[0]);
    EXPECT_EQ(change.component, row.component);
    EXPECT_TRUE(row.changed(change.world));
    // World equality goes by content: it has to hold here although the two account pointers are
    // required to differ just below.
    EXPECT_EQ(change.world, *f.world);
    // A copy: nothing of it is the live world.
    EXPECT_NE(change.world.configuration.account, f.world->configuration.account);

    // Read after the sync, because the change is published before it is saved and an announcement
    // alone does not show that the store has been written.
    const world::World stored = f.stored();
    if (row.stored) {
      EXPECT_EQ(stored.configuration, f.world->configuration);
    } else {
      EXPECT_EQ(stored.configuration, world::World{}.configuration) << "runtime state reached the store";
    }
  }
}

// An HTTP setting changes the world and also yields a new HttpConfig. Each case compares that
// configuration as a whole, so a field lost while rebuilding shows up as well as a wrong one.
TEST(CoreAgentDispatch, HttpSettingsPublishARebuiltHttpConfigKeepingTheOtherFields) {
  const world::Proxy proxy{"socks5", "proxy.lan", "1080",
                           std::make_pair(std::string("user"), std::string("s3cret"))};
  struct Case {
    const char* name;
    std::string event;
    Payload payload;
    world::HttpConfig expected;
  };
  // Proxy, engine and certificate file are filled in beforehand, so that an agent that started
  // from an empty configuration would fail each case on the fields it did not mean to touch.
  world::HttpConfig base;
  base.proxy = world::Proxy{"http", "old-proxy.lan", "3128", std::nullopt};
  base.engine = "requests";
  base.cacert_file = "/etc/korvalith/ca.pem";
  // Works on a copy of base, so each expected value differs from it in one field and the cases do
  // not build on each other.
  auto with = [&](std::function<void(world::HttpConfig&)> change) {
    world::HttpConfig config = base;
    change(config);
    return config;
  };
  // A proxy is removed by sending the key "proxy" with an empty optional. That differs from an
  // update without the key, which the wrong payload test expects to fail.
  const std::vector<Case> cases = {
      {"proxy", PROXY_UPDATE, ProxyUpdate{{"proxy", proxy}}, with([&](auto& c) { c.proxy = proxy; })},
      {"no proxy", PROXY_UPDATE, ProxyUpdate{{"proxy", std::nullopt}},
       with([](auto& c) { c.proxy = std::nullopt; })},
      {"ssl verify", SSL_VERIFY_UPDATE, false, with([](auto& c) { c.ssl_verify = false; })},
      {"engine", HTTP_ENGINE_UPDATE, std::string("pycurl"), with([](auto& c) { c.engine = "pycurl"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    CoreFixture f;
    *f.http_config = base;  // read by the agent only when a setting changes
    f.send(c.event, c.payload);
    f.sync();
    const auto published = f.publications(HTTP_CONFIG_UPDATE);
    ASSERT_EQ(published.size(), 1u);
    // The payload is a shared pointer, so the two checks that follow can tell equal content from
    // identity: the content must match the expectation while the object must be a new one.
    const auto& config = payload_as<std::shared_ptr<world::HttpConfig>>(published[0].payload);
    EXPECT_EQ(*config, c.expected);
    EXPECT_NE(config, f.http_config) << "the configuration the client holds was changed in place";
    EXPECT_TRUE(capture.contains("core", logs::Level::info, "HttpConfig changed; "));
    // The text is the password of the new proxy. The log line about the changed configuration must
    // not contain it, even in the case that sets this proxy.
    EXPECT_FALSE(capture.contains("s3cret")) << capture.dump();
  }

  // Two changes in a row: the second builds on the first.
  CoreFixture f;
  f.send(SSL_VERIFY_UPDATE, false);
  f.send(HTTP_ENGINE_UPDATE, std::string("pycurl"));
  f.sync();
  const auto published = f.publications(HTTP_CONFIG_UPDATE);
  ASSERT_EQ(published.size(), 2u);
  // The flag from the first message has to survive in the configuration built for the second. That
  // works only if the agent carries its latest configuration forward.
  const auto& last = *payload_as<std::shared_ptr<world::HttpConfig>>(published[1].payload);
  EXPECT_FALSE(last.ssl_verify);
  EXPECT_EQ(last.engine, "pycurl");
}

// The flag is part of the stored configuration, as the table of world rows shows, but it does not
// concern the HTTP client, so no new HttpConfig may go out.
TEST(CoreAgentDispatch, RetainPrintjobsChangesNoHttpConfig) {
  CoreFixture f;
  f.send(RETAIN_PRINTJOBS_UPDATE, true);
  f.sync();
  EXPECT_TRUE(f.publications(HTTP_CONFIG_UPDATE).empty());
}

// A handler has to check its payload before it touches anything: after a failure the world, the
// publications and the main loop queue must all look as if the event had not come.
TEST(CoreAgentDispatch, WrongPayloadsFailTheirAssertionAndChangeNothing) {
  struct Case {
    const char* name;
    std::string event;
    Payload payload;
  };
  // The first case has the right type but a value that is not accepted; the others have the wrong
  // shape. The empty ProxyUpdate lacks its "proxy" key, and the shutdown gets a bare 0 where an
  // Exit is needed.
  const std::vector<Case> cases = {
      {"unknown engine", HTTP_ENGINE_UPDATE, std::string("curl")},
      {"engine not a text", HTTP_ENGINE_UPDATE, 3},
      {"ssl verify not a flag", SSL_VERIFY_UPDATE, std::string("yes")},
      {"serial devices not a mapping", SERIAL_SCALE_DEVICES_CHANGED, Json::array({1, 2})},
      {"account not an Account", UPDATE_ACCOUNT, std::string("user@example.com")},
      {"proxy not a Proxy", PROXY_UPDATE, ProxyUpdate{}},
      {"shutdown not an Exit", REQUEST_SHUTDOWN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    CoreFixture f;
    // The agent changes the world in place, so a real copy is needed here; a second pointer would
    // compare the world with itself.
    const auto before = f.world->clone();
    f.send(c.event, c.payload);
    f.sync();
    EXPECT_EQ(*f.world, before);
    EXPECT_TRUE(f.publications(WORLD_CHANGED).empty());
    EXPECT_TRUE(f.publications(HTTP_CONFIG_UPDATE).empty());
    // Matters for the shutdown case, where a request that got through would land in this queue
    // instead of in a publication.
    EXPECT_TRUE(f.main_loop_queue->empty());
    // The line comes from the "actors" logger and not from "core": the failure leaves the handler
    // and is reported by the code that runs the agent, together with the name of the event.
    EXPECT_TRUE(capture.contains("actors", logs::Level::error, "core failed on '" + c.event + "'"))
        << capture.dump();
  }
}

TEST(CoreAgentDispatch, ServerAsksForSystemInfoAndOnlyThatIsAnswered) {
  LogCapture capture;
  CoreFixture f;
  // Lets the start-up lines arrive and then drops them, so that the last check of this test sees
  // only what the two server messages caused.
  f.sync();
  capture.clear();
  f.send("server_message",
         Json{{"event", "printers.list"}, {"payload", Json::object()}, {"connection_id", "c"}});
  f.send("server_message",
         Json{{"event", "discover.systemInfo"}, {"payload", nullptr}, {"connection_id", "c"}});
  // The answer to the second comes after anything the first could have caused.
  ASSERT_TRUE(f.client->wait_for("send").has_value());
  f.sync();
  const auto sent = f.client->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "send");
  // The expected answer is computed from the fixture's own system_info object, so the test does
  // not depend on the machine it runs on.
  EXPECT_EQ(payload_as<Json>(sent[0].payload),
            (Json{{"event", "list.systemInfo"}, {"payload", world::system_info_to_ast(*f.system_info)}}));
  // The ignored "printers.list" message must not be logged as unhandled either; the core logger
  // stays silent for both messages.
  EXPECT_TRUE(capture.lines("core").empty()) << capture.dump();
}

// Both requests are passed on with the same event name and the same text, in the order in which
// they came.
TEST(CoreAgentDispatch, ConnectAndDisconnectRequestsReachTheClientUnchanged) {
  CoreFixture f;
  for (const char* event : {REQUEST_CONNECT, REQUEST_DISCONNECT}) {
    f.send(event, std::string(std::string("because ") + event));
  }
  // The client receives on its own time, so both messages are awaited first. The sync that follows
  // gives a surplus third message the chance to show before the count is checked.
  ASSERT_TRUE(f.client->wait_for_count(2));
  f.sync();
  const auto sent = f.client->messages();
  ASSERT_EQ(sent.size(), 2u);
  // Literal names instead of the constants, so a changed value of REQUEST_CONNECT or
  // REQUEST_DISCONNECT is noticed here.
  EXPECT_EQ(sent[0].event, "request_connect");
  EXPECT_EQ(payload_as<std::string>(sent[0].payload), "because request_connect");
  EXPECT_EQ(sent[1].event, "request_disconnect");
  EXPECT_EQ(payload_as<std::string>(sent[1].payload), "because request_disconnect");
}

TEST(CoreAgentDispatch, LogoutClearsTheKeyInPlaceStoresPublishesShowsWelcomeAndDisconnects) {
  LogCapture capture;
  CoreFixture f;
  f.send(REQUEST_LOGOUT, Json{{"reason", "authentication refused"}});
  // Client, welcome and preferences are separate receivers. Having the message at one of them says
  // nothing about the other two, so each is waited for.
  ASSERT_TRUE(f.client->wait_for(REQUEST_DISCONNECT).has_value());
  ASSERT_TRUE(f.welcome->wait_for(USR_SHOW_APP).has_value());
  ASSERT_TRUE(f.preferences->wait_for(USR_SHOW_APP).has_value());
  f.sync();

  // Compares pointers: the account must be the same object as before. Whoever shares that pointer
  // sees the key disappear without needing a new account.
  EXPECT_EQ(f.world->configuration.account, f.account) << "the world's own account is kept";
  EXPECT_EQ(f.account->client_key(), std::nullopt);
  // Logging out removes only the key; the address stays, both here and in the stored copy below.
  EXPECT_EQ(f.account->email(), "user@example.com");

  const auto published = f.publications(UPDATE_ACCOUNT);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(payload_as<std::shared_ptr<world::Account>>(published[0].payload), f.account);
  const auto stored = f.stored();
  EXPECT_EQ(stored.configuration.account->email(), "user@example.com");
  EXPECT_EQ(stored.configuration.account->client_key(), std::nullopt);

  const auto to_client = f.client->messages();
  ASSERT_EQ(to_client.size(), 1u);
  // The reason taken from the logout request becomes the text of the disconnect request.
  EXPECT_EQ(payload_as<std::string>(to_client[0].payload), "authentication refused");

  // Both windows get a message naming the same state, and only the first flag differs: false for
  // preferences and true for welcome. One logout thereby hides one window and shows the other.
  EXPECT_EQ(payload_as<GuiShowApp>(f.preferences->messages(USR_SHOW_APP).at(0).payload),
            (GuiShowApp{false, false, GuiState::welcome}));
  EXPECT_EQ(payload_as<GuiShowApp>(f.welcome->messages(USR_SHOW_APP).at(0).payload),
            (GuiShowApp{true, false, GuiState::welcome}));
  EXPECT_FALSE(capture.contains("key-1")) << capture.dump();
}

// The presence of a client key decides between the windows: preferences with a key, welcome
// without one.
TEST(CoreAgentDispatch, NewAccountIsStoredPublishedAndPicksTheWindow) {
  struct Case {
    const char* name;
    std::optional<std::string> client_key;
    GuiShowApp to_welcome;
    GuiShowApp to_preferences;
  };
  // An empty key counts as no key, so the last two cases expect the same messages.
  const std::vector<Case> cases = {
      {"with key", "key-2", {false, false, GuiState::preferences}, {true, false, GuiState::preferences}},
      {"without key", std::nullopt, {true, false, GuiState::welcome}, {false, false, GuiState::welcome}},
      {"empty key", std::string(), {true, false, GuiState::welcome}, {false, false, GuiState::welcome}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    CoreFixture f;
    auto account = std::make_shared<world::Account>("other@example.com", c.client_key, 8);
    f.send(UPDATE_ACCOUNT, account);
    ASSERT_TRUE(f.welcome->wait_for(USR_SHOW_APP).has_value());
    ASSERT_TRUE(f.preferences->wait_for(USR_SHOW_APP).has_value());
    f.sync();
    // Compares pointers: the world takes over the very object that was sent, and the publication
    // below carries it too. The store is compared by content because reading it back creates
    // another object.
    EXPECT_EQ(f.world->configuration.account, account);
    EXPECT_EQ(world_changed(f.publications(WORLD_CHANGED).at(0)).component, Component::Account);
    EXPECT_EQ(payload_as<std::shared_ptr<world::Account>>(f.publications(UPDATE_ACCOUNT).at(0).payload),
              account);
    EXPECT_EQ(*f.stored().configuration.account, *account);
    EXPECT_EQ(payload_as<GuiShowApp>(f.welcome->messages(USR_SHOW_APP).at(0).payload), c.to_welcome);
    EXPECT_EQ(payload_as<GuiShowApp>(f.preferences->messages(USR_SHOW_APP).at(0).payload), c.to_preferences);
    EXPECT_FALSE(capture.contains("key-2")) << capture.dump();
  }
}

// One status goes three ways: as a readable line on LOG_TO_GUI, unchanged on NEW_PRINTJOB_STATE,
// and as a "printjob.status" request to the client.
TEST(CoreAgentDispatch, PrintJobStatusGoesToTheUserInterfaceSubscribersAndTheServer) {
  CoreFixture f;
  const PrintJobStatus status{4711, "printing", "Page 1 of 3"};
  f.send(UPDATE_PRINTJOB, status);
  ASSERT_TRUE(f.client->wait_for("send").has_value());
  f.sync();

  const auto lines = f.publications(LOG_TO_GUI);
  // Other lines share this topic, the version line among them, so the test searches for the
  // expected one instead of counting. The line is made of the id and the message; the word
  // "printing" does not appear in it.
  const bool shown = std::any_of(lines.begin(), lines.end(), [](const actors::Publish& p) {
    return payload_as<GuiLog>(p.payload) ==
           GuiLog{GuiLogEvent::UPDATE_PRINTJOB, "PrintJob id 4711; Page 1 of 3."};
  });
  EXPECT_TRUE(shown);
  ASSERT_EQ(f.publications(NEW_PRINTJOB_STATE).size(), 1u);
  EXPECT_EQ(payload_as<PrintJobStatus>(f.publications(NEW_PRINTJOB_STATE)[0].payload), status);
  const auto request = payload_as<Json>(f.client->messages("send").at(0).payload);
  // Compares the serialised text and not the value, so the order of the keys and the absence of
  // spaces are fixed as well.
  EXPECT_EQ(
      request.dump(),
      R"({"event":"printjob.status","payload":{"id":4711,"status":"printing","message":"Page 1 of 3"}})");
}

// What each row publishes, in order: the world change comes before the news the connection
// agent acts on, so a subscriber that reacts to the news already finds the new world.
TEST(CoreAgentDispatch, RowsPublishTheWorldChangeFirstThenTheirNews) {
  struct Case {
    const char* name;
    std::string event;
    Payload payload;
    std::vector<std::string> topics;
  };
  // Only messages that pass through the publish/subscribe agent count here. The window and
  // disconnect messages of a logout go straight to their receivers and are therefore not listed,
  // and a print job status has no world change to announce.
  const std::vector<Case> cases = {
      {"proxy", PROXY_UPDATE, ProxyUpdate{{"proxy", std::nullopt}}, {WORLD_CHANGED, HTTP_CONFIG_UPDATE}},
      {"ssl verify", SSL_VERIFY_UPDATE, false, {WORLD_CHANGED, HTTP_CONFIG_UPDATE}},
      {"http engine", HTTP_ENGINE_UPDATE, std::string("pycurl"), {WORLD_CHANGED, HTTP_CONFIG_UPDATE}},
      {"account",
       UPDATE_ACCOUNT,
       std::make_shared<world::Account>("a@example.com", "k", 1),
       {WORLD_CHANGED, UPDATE_ACCOUNT}},
      {"logout", REQUEST_LOGOUT, Json{{"reason", "r"}}, {WORLD_CHANGED, UPDATE_ACCOUNT}},
      {"print job", UPDATE_PRINTJOB, PrintJobStatus{1, "done", "ok"}, {NEW_PRINTJOB_STATE, LOG_TO_GUI}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f;
    f.sync();
    // Everything up to this index belongs to the start. The sync before it makes sure that the
    // start is finished, otherwise its publications would be counted for the case.
    const std::size_t before = f.pubsub->messages("publish").size();
    f.send(c.event, c.payload);
    f.sync();
    std::vector<std::string> topics;
    const auto all = f.pubsub->messages("publish");
    for (std::size_t i = before; i < all.size(); ++i) {
      const auto& publish = payload_as<actors::Publish>(all[i].payload);
      // The fixture's own markers are user-interface lines too; they carry APP_INFO.
      if (publish.event == LOG_TO_GUI && payload_as<GuiLog>(publish.payload).event == GuiLogEvent::APP_INFO)
        continue;
      // The statistics timer armed at start fires on its own time, into a slow case too.
      if (publish.event == PROCESS_INFO) continue;
      topics.push_back(publish.event);
    }
    EXPECT_EQ(topics, c.topics);
  }
}

TEST(CoreAgentDispatch, ShutdownRequestGoesToTheMainLoop) {
  CoreFixture f;
  f.send(REQUEST_SHUTDOWN, world::Exit{3});
  f.sync();
  // The wait is bounded, so a request that does not arrive fails the assertion below instead of
  // blocking the test run.
  const auto item = f.main_loop_queue->get(1.0);
  ASSERT_TRUE(item.has_value());
  // std::get throws if the queue item holds another alternative, so this checks the kind of the
  // item as well as the code.
  EXPECT_EQ(std::get<world::Exit>(*item).exit_code, 3);
}

// The id is placed in the path of a URL, so only a text that stays a single path segment there may
// reach the opener.
TEST(CoreAgentDispatch, BrowserOpensTheRequestPageOnlyForAPlainId) {
  LogCapture capture;
  CoreFixture f({.base_url = "https://print.example"});
  // These ids would leave the path segment, start a query or a fragment, be empty, be a dot
  // segment, or bring in white space or a percent escape. There are nine of them, the number of
  // refusals expected at the end.
  for (const std::string bad : {"../client/logs", "a/b", "a?b=1", "a#b", "", "..", "a b", "a\nb", "%2e%2e"}) {
    f.send(OPEN_BROWSER, bad);
  }
  // Uses letters, digits and the four marks a URL allows unescaped: hyphen, underscore, dot and
  // tilde. A dot inside an id is accepted although ".." on its own is refused.
  f.send(OPEN_BROWSER, std::string("req-42_x.y~z"));
  f.sync();
  // The opener is a separate process, so its file may appear after the sync has returned. The loop
  // ends with the first content or after five seconds.
  const auto deadline = monotonic() + 5.0;
  while (FakeOpener::opened().empty() && monotonic() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The whole file is compared. The refused ids were sent earlier, so one of them getting through
  // would add a line; the file serves the whole program, so the same holds for a page opened by
  // another test.
  EXPECT_EQ(FakeOpener::opened(), "https://print.example/request/req-42_x.y~z\n");
  EXPECT_EQ(capture.count("Refused to open request"), 9u) << capture.dump();
}

TEST(CoreAgentDispatch, UserInterfaceLinesAreRepublishedAndALeakedThreadIsReported) {
  LogCapture capture;
  CoreFixture f;
  const GuiLog line{GuiLogEvent::CLIENT_CONNECTED, "Connected to server."};
  f.send(LOG_TO_GUI, line);
  // The cause as the reporting component wrote it: a text as it stands, none and the flags
  // in their usual spelling.
  const std::vector<std::pair<Json, std::string>> causes = {
      {"listener", "listener"}, {nullptr, "None"}, {false, "False"}};
  // The Json causes are sent as they are; the second element of each pair is used only further
  // down, to find the resulting line.
  for (const auto& [cause, shown] : causes) f.send(LEAKED_THREAD, Json{{"cause", cause}});
  f.sync();
  const auto lines = f.publications(LOG_TO_GUI);
  // Searches the publications read after the sync, so it must not be used for anything sent later
  // in the test.
  auto has = [&](const std::function<bool(const GuiLog&)>& match) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const actors::Publish& p) { return match(payload_as<GuiLog>(p.payload)); });
  };
  EXPECT_TRUE(has([&](const GuiLog& g) { return g == line; }));
  for (const auto& [cause, shown] : causes) {
    SCOPED_TRACE(shown);
    // The amount of memory in the middle of the line varies, so only its start and its end are
    // checked. For a null cause the end is "MB used; cause None.". The size test comes before the
    // subtraction because an unsigned difference would wrap around for a shorter text.
    const std::string ending = "MB used; cause " + shown + ".";
    EXPECT_TRUE(has([&](const GuiLog& g) {
      return g.event == GuiLogEvent::APP_POSSIBLE_LEAKED_THREAD &&
             g.text.rfind("Leaked thread / mem? ", 0) == 0 && g.text.size() > ending.size() &&
             g.text.compare(g.text.size() - ending.size(), ending.size(), ending) == 0;
    }));
  }
  EXPECT_TRUE(capture.wait_for([](const test::LogLine& l) { return l.logger == "proc_info"; }));
}

TEST(CoreAgentDispatch, UnknownEventIsLoggedOnce) {
  LogCapture capture;
  CoreFixture f;
  f.send("no_such_event", 1);
  f.sync();
  // The count without a logger or level covers the whole capture, so a second report of the same
  // event from elsewhere would fail here; the next line then fixes the logger and the level.
  EXPECT_EQ(capture.count("UNHANDLED no_such_event"), 1u);
  EXPECT_TRUE(capture.contains("core", logs::Level::warning, "UNHANDLED no_such_event"));
}

// A null name means removal. The name is set once and removed twice, so the second removal finds
// no entry and must still end normally.
TEST(CoreAgentDispatch, RenamingWithoutANameRemovesItAndRemovingAgainIsSilent) {
  LogCapture capture;
  CoreFixture f;
  const Json device = {{"vendor_id", 1}, {"product_name", "Scale A"}};
  f.send(RENAME_SCALES_DEVICE, Json{{"device", device}, {"name", "Front desk"}});
  f.send(RENAME_SCALES_DEVICE, Json{{"device", device}, {"name", nullptr}});
  f.send(RENAME_SCALES_DEVICE, Json{{"device", device}, {"name", nullptr}});
  f.sync();
  EXPECT_TRUE(f.world->configuration.scales_settings.device_names.empty());
  // One announcement for each of the three events: the removal that finds nothing to remove is
  // announced like a real change.
  EXPECT_EQ(f.publications(WORLD_CHANGED).size(), 3u);
  EXPECT_TRUE(capture.contains("core", logs::Level::info, "RENAMING DEVICE to 'Front desk'"));
  EXPECT_EQ(capture.count("UNNAMING DEVICE 'Scale A'"), 2u);
  // Shows that the removal of a missing entry did not end in an exception, which would be reported
  // under the "actors" logger.
  EXPECT_FALSE(capture.contains("actors", logs::Level::error, "core failed")) << capture.dump();
  EXPECT_TRUE(f.stored().configuration.scales_settings.device_names.empty());

  // A device that carries no product name is named None in the line.
  f.send(RENAME_SCALES_DEVICE, Json{{"device", Json{{"vendor_id", 2}}}, {"name", nullptr}});
  f.sync();
  EXPECT_TRUE(capture.contains("core", logs::Level::info, "UNNAMING DEVICE 'None'")) << capture.dump();
}

TEST(CoreAgentDispatch, ScalesEnabledIsLoggedWithTheFlag) {
  LogCapture capture;
  CoreFixture f;
  f.send(weighingscales::SCALES_ENABLED, true);
  f.send(weighingscales::SCALES_ENABLED, false);
  f.sync();
  EXPECT_TRUE(capture.contains("core", logs::Level::info, "scales_enabled -> True"));
  EXPECT_TRUE(capture.contains("core", logs::Level::info, "scales_enabled -> False"));
  // Both values were sent, and the last one has to be what the store holds.
  EXPECT_FALSE(f.stored().configuration.scales_settings.enabled);
}

// Holds SQLite's lock bytes of a database file with an open-file-description lock, which
// conflicts with SQLite's own record locks even inside this process: while held, every
// writer of the file waits in its busy handler.
class DatabaseLock {
 public:
  // A write lock needs a descriptor opened for writing. Without O_CREAT the open fails if there is
  // no database yet, and held() then returns false.
  explicit DatabaseLock(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    // Zeroing the structure is required and not just tidy: an open-file-description lock is
    // rejected unless l_pid is 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;  // SQLite's pending byte, then its reserved and shared bytes
    // One pending byte, one reserved byte and 510 shared bytes make 512.
    lock.l_len = 512;
    // F_OFD_SETLK does not wait. If someone else holds part of the range it fails at once and
    // leaves the cause in errno, which the test prints.
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~DatabaseLock() { release(); }
  bool held() const { return held_; }
  // Closing the only descriptor of this open file description drops the lock, so no explicit
  // unlock is needed. Resetting fd_ makes a second call harmless, and the destructor makes one
  // after an early release.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

TEST(CoreAgentPersistence, ChangeIsPublishedBeforeItIsStored) {
  CoreFixture f;
  // This first change is stored before the lock is taken, so the database file exists when
  // DatabaseLock opens it, and the test knows that saving works when nothing is in the way.
  f.send(PRINTER_SETTINGS_CHANGED, Json{{"n", 1}});
  f.sync();
  ASSERT_EQ(f.stored().configuration.printer_settings, (Json{{"n", 1}}));

  // Declared after the fixture and so destroyed before it: if an assertion below returns early,
  // the store gets its file back before the fixture is taken down.
  DatabaseLock lock(f.store_file);
  ASSERT_TRUE(lock.held()) << std::strerror(errno);
  f.send(PRINTER_SETTINGS_CHANGED, Json{{"n", 2}});
  // The store waits for the lock (up to its busy time-out of 5 s); the change is out already.
  const auto change = f.wait_publication(WORLD_CHANGED, 2, 3.0);
  ASSERT_TRUE(change.has_value()) << "the change waited for the store";
  EXPECT_EQ(world_changed(*change).world.configuration.printer_settings, (Json{{"n", 2}}));
  // Has to come before the sync, which otherwise would wait behind the blocked save, and the save
  // could run into its time-out.
  lock.release();
  f.sync();
  EXPECT_EQ(f.stored().configuration.printer_settings, (Json{{"n", 2}}));
}

// Saving comes after publishing and may fail: the error is logged, and the world, the subscribers
// and the remaining steps of the handler must not suffer from it.
TEST(CoreAgentPersistence, StoreFailureIsLoggedAndTheChangeStillPublished) {
  LogCapture capture;
  test::TempFolder other;
  // A path that leads through a plain file cannot be created by any user, so the failure does not
  // depend on the rights under which the tests run.
  std::ofstream(other / "plain-file") << "a file where the folder should be";
  CoreFixture f({.store_file = other / "plain-file" / "world.db"});
  const Json settings = {{"printer-1", {{"copies", 1}}}};
  f.send(PRINTER_SETTINGS_CHANGED, settings);
  f.send(UPDATE_ACCOUNT, std::make_shared<world::Account>("new@example.com", "secret-key-99", 1));
  f.sync();
  EXPECT_EQ(f.world->configuration.printer_settings, settings);
  EXPECT_EQ(f.publications(WORLD_CHANGED).size(), 2u);
  EXPECT_EQ(f.publications(UPDATE_ACCOUNT).size(), 1u) << "a store failure ended the account update";
  // Two events, each with its own failed save, give two lines. A failure does not stop the agent
  // from trying again at the next change.
  EXPECT_EQ(capture.count("Failed to save world because: "), 2u) << capture.dump();
  EXPECT_TRUE(capture.contains("core", logs::Level::error, "not a folder"));
  // The account with this key was the one being saved when the error occurred, so the error text
  // must not include what was to be written.
  EXPECT_FALSE(capture.contains("secret-key-99"));
}

TEST(CoreAgentPersistence, ChangesPublishedThroughTheRealPubSubReachCoreAndItsSubscribers) {
  // The real publish/subscribe agent between a publisher, the core agent and a listener.
  test::TempFolder folder;
  // Declared after the folder and so destroyed before it: the agents that use the database are
  // gone when the folder is removed.
  actors::ActorSystem system;
  auto world = std::make_shared<world::World>();
  // The core agent sends to these names directly, so recorders have to stand under them although
  // this test does not look at what they receive.
  for (const char* name : {"client", "preferences", "welcome", "systray", actors::ScheduleAgent::name}) {
    system.add(name, std::make_unique<test::RecordingAgent>());
  }
  system.spawn<actors::PubSubAgent>();
  // The second argument runs when the agent starts. It subscribes to three topics and then
  // publishes to one of them.
  auto listener_agent =
      std::make_unique<test::RecordingAgent>(test::RecordingAgent::Handler{}, [](test::RecordingAgent& self) {
        auto pubsub = self.open("pubsub");
        for (const char* topic : {"probe", WORLD_CHANGED, LOG_TO_GUI})
          pubsub.send("subscribe", std::string(topic));
        // Messages from one sender are handled in order, so when this probe comes back the
        // subscriptions sent before it are in force.
        pubsub.send("publish", actors::Publish{"probe", {}});
      });
  // The system owns the agent; the cast only gives back the recording interface that add returns
  // as its base type.
  auto& listener = static_cast<test::RecordingAgent&>(system.add("listener", std::move(listener_agent)));
  system.start();
  ASSERT_TRUE(listener.wait_for("probe").has_value());

  // Added after the system is running and the listener is subscribed. Added earlier, the core
  // agent could publish its version line before anyone listened, and the wait below would fail.
  system.add<CoreAgent>(std::make_unique<CoreAgent>(
      std::make_shared<paths::LogsDir>(paths::LogsDir{folder / "logs"}),
      std::make_shared<world::SystemInfo>(), std::make_shared<world::HttpConfig>(), world,
      std::make_shared<world::WorldStore>(folder / "world.db"),
      std::make_shared<defs::UrlFactory>("https://print.example", "pc", "w", "i"),
      std::make_shared<log_sender::LogSenderFactory>(), std::make_shared<defs::MainLoopQueue>()));
  // The version line comes after the core agent's subscriptions.
  ASSERT_TRUE(listener.wait_for(LOG_TO_GUI).has_value());

  const world::Connection connected{world::ClientStatus::connected, std::nullopt,
                                    Json{{"address", "127.0.0.1"}}};
  // Published as a topic and not sent to the core agent, so the change arrives only if the agent's
  // own subscription to UPDATE_CONNECTION works.
  system.channel("pubsub").send("publish", actors::Publish{UPDATE_CONNECTION, connected});
  const auto change = listener.wait_for(WORLD_CHANGED);
  ASSERT_TRUE(change.has_value());
  const auto& changed = payload_as<WorldChanged>(change->payload);
  EXPECT_EQ(changed.component, Component::Connection);
  EXPECT_EQ(changed.world.state.connection, connected);
  // Ends the agents while the world and the other local objects they use still exist.
  system.stop();
}

}  // namespace
}  // namespace korvalith::core
