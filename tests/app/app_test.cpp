// The start-up services: runner rules, start-up mutex, the world the first container gives, the
// event logger, the tray stand-in and the credentials check against the development service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "dev_service/dev_service.hpp"
#include "korvalith/app/binding_specs.hpp"
#include "korvalith/app/bootstrap.hpp"
#include "korvalith/app/credentials_checker.hpp"
#include "korvalith/app/event_logger.hpp"
#include "korvalith/app/headless_agents.hpp"
#include "korvalith/app/runner.hpp"
#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/core/events.hpp"
#include "korvalith/world/gui_show_app.hpp"
#include "korvalith/main/signals.hpp"
#include "korvalith/main/system_info.hpp"
#include "korvalith/world/exit_codes.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/tinyproxy.hpp"

namespace korvalith::app {
namespace {

namespace fs = std::filesystem;
using world::ExitCodes;

// The pump start-up hands the runner.
const Runner::SignalPump signal_pump{main::run_pending_signal_work,
                                     [](int also_readable) { main::wait_for_signal(-1, also_readable); }};

// Every case arranges its own end of the run, so run() has to return by itself; a case whose
// ending never reaches the runner hangs here instead of failing an expectation.
TEST(Runner, HeadlessRulesForTheMainLoopQueue) {
  struct Case {
    const char* name;
    // The thread is passed in by reference so that a case can leave its helper in the loop's
    // variable. Cases that need no helper leave it empty.
    std::function<void(defs::MainLoopQueue&, GuiBootstrap&, std::thread&)> act;
    int code;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"exit request",
       [](defs::MainLoopQueue& q, GuiBootstrap&, std::thread&) {
         q.put(world::Exit{7, "done"});
       },
       7, ""},
      {"client gave up",
       [](defs::MainLoopQueue& q, GuiBootstrap&, std::thread&) {
         q.put(defs::Disconnected{"Authentication failed"});
       },
       world::value(ExitCodes::CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE),
       "Disconnected: Authentication failed\n"},
      {"bootstrap exit from another thread",
       [](defs::MainLoopQueue&, GuiBootstrap& b, std::thread& helper) {
         // The helper holds a reference to the bootstrap, which is valid only because the loop
         // joins the helper before the bootstrap goes out of scope.
         helper = std::thread([&b] {
           // The pause gives run() time to start waiting, so the exit has to reach a runner that
           // is already asleep as well as cross threads.
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           b.exit("SIGINT received", 0);
         });
       },
       0, ""},
  };
  for (const Case& c : cases) {
    // The test, the bootstrap and the runner share this one queue: what a case puts in before
    // run() is what the runner finds as its first item.
    auto queue = std::make_shared<defs::MainLoopQueue>();
    auto system = std::make_unique<actors::ActorSystem>();
    system->spawn<actors::PubSubAgent>();
    system->start();
    // Taken before the move below empties the unique_ptr; the check after run() needs it to ask
    // whether the agents were stopped. The bootstrap must still be alive at that point.
    actors::ActorSystem* raw = system.get();
    GuiBootstrap bootstrap(nullptr, std::move(system), queue);
    Runner runner(queue, std::make_shared<EventLogger>());
    std::thread helper;
    // Runs before the capture starts and before the runner does, so the queue cases find their
    // item already waiting.
    c.act(*queue, bootstrap, helper);
    ::testing::internal::CaptureStdout();
    int code = runner.run(bootstrap, signal_pump);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Destroying a thread that is still joinable ends the process, so the helper is joined before
    // the expectations. For cases that started none, joinable() is false.
    if (helper.joinable()) helper.join();
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(out, c.printed) << c.name;
    EXPECT_FALSE(raw->running()) << c.name << ": the runner stops the agents";
  }
}

// Context switches of one thread of this process: each sleep and wake-up counts.
long context_switches(pid_t tid) {
  // Linux keeps one status file per thread here. If the thread has already ended the file does not
  // open, the loop reads nothing and the result is 0.
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 matches only at the start of the line. That anchor matters, since the
    // first label is also the tail of the second one. The number follows the colon, and stol skips
    // the blank before it: "voluntary_ctxt_switches: 12" adds 12.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// With nothing to do the runner sleeps until an item comes: it does not look at the queue on a
// timer (that woke the main thread of an idle client many times a second).
TEST(Runner, SleepsUntilAnItemComes) {
  auto queue = std::make_shared<defs::MainLoopQueue>();
  auto system = std::make_unique<actors::ActorSystem>();
  system->start();
  GuiBootstrap bootstrap(nullptr, std::move(system), queue);
  Runner runner(queue, std::make_shared<EventLogger>());
  // Zero means that the thread has not reported yet, as no thread has id 0. It is atomic because
  // the loop below polls it while the other thread writes it.
  std::atomic<pid_t> tid{0};
  // A plain int is enough: the thread writes it before it ends and the test reads it only after
  // join().
  int code = -1;
  std::thread main_thread([&] {
    tid = gettid();
    code = runner.run(bootstrap, signal_pump);
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Lets the switches made while run() starts up happen before the first reading, so they are not
  // counted against the idle time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = context_switches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = context_switches(tid);
  // Has to come after the second reading, because the wake-up it causes is itself a context
  // switch. It is also what lets the join below return.
  queue->put(world::Exit{5, "done"});
  main_thread.join();
  EXPECT_EQ(code, 5);
  // One stray switch is tolerated. A runner polling every 50 ms would sleep about ten times in the
  // 500 ms between the readings and fail clearly.
  EXPECT_LE(after - before, 1) << "the idle runner woke up";
}

TEST(StartupMutexTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  test::TempDir dir;
  const fs::path lock = dir.path() / LOCK_FILE_NAME;
  // Held through a pointer so that the test can choose the moment of release with reset() instead
  // of waiting for the end of the scope.
  auto first = std::make_unique<StartupMutex>(lock);
  try {
    StartupMutex second(lock);
    ADD_FAILURE() << "second holder accepted";
  } catch (const StartupMutexError& error) {
    // The message has to name the folder that holds the lock file, so the user can tell which one
    // is in use.
    EXPECT_NE(std::string(error.what()).find(dir.path().string()), std::string::npos);
  }
  first.reset();
  // The new holder lives only inside the macro's statement, so the lock is let go again right
  // away.
  EXPECT_NO_THROW(StartupMutex again(lock));
  // A missing folder is an operating system error, to be told apart from a lock that somebody else
  // holds.
  EXPECT_THROW(StartupMutex(dir.path() / "no-folder" / LOCK_FILE_NAME), OsError);
}

TEST(World, RuntimeConfigurationIsPutOverTheStoredWorld) {
  world::SystemInfo info;
  info.hostname = "host-1";
  struct Case {
    const char* name;
    // One function fills the run's configuration, the other looks at the world after that
    // configuration was applied to it.
    std::function<void(world::RuntimeConfig&)> config;
    std::function<void(world::World&)> check;
  };
  const std::vector<Case> cases = {
      {"client key alone logs in by key", [](world::RuntimeConfig& c) { c.client_key = "ck"; },
       [](world::World& w) {
         EXPECT_EQ(w.configuration.account->client_key(), "ck");
         EXPECT_EQ(w.configuration.account->email(), world::AUTH_WITH_CLIENT_KEY_EMAIL);
         EXPECT_EQ(w.configuration.computer.name, "host-1");
       }},
      {"client key with e-mail, computer name and id",
       [](world::RuntimeConfig& c) {
         c.client_key = "ck";
         c.email = "a@b.c";
         c.computer = "desk-7";
         c.computer_id = 9;
       },
       [](world::World& w) {
         EXPECT_EQ(w.configuration.account->email(), "a@b.c");
         EXPECT_EQ(w.configuration.account->computer_id(), 9);
         EXPECT_EQ(w.configuration.computer.name, "desk-7");
       }},
      {"settings",
       [](world::RuntimeConfig& c) {
         c.ssl_verify = false;
         c.http_engine = "pycurl";
         c.retain_printjobs = true;
         c.scales_enabled = true;
         c.proxy = world::ProxyOrFalse{world::Proxy{"http", "p", "3128", std::nullopt}};
       },
       [](world::World& w) {
         EXPECT_TRUE(w.configuration.ssl_verify)
             << "certificate checking off holds for the run, not the world";
         EXPECT_EQ(w.configuration.http_engine, "pycurl");
         EXPECT_TRUE(w.configuration.retain_printjobs);
         EXPECT_TRUE(w.configuration.scales_settings.enabled);
         EXPECT_EQ(w.configuration.proxy, (world::Proxy{"http", "p", "3128", std::nullopt}));
       }},
      {"proxy none removes the stored proxy",
       [](world::RuntimeConfig& c) { c.proxy = world::ProxyOrFalse{false}; },
       [](world::World& w) { EXPECT_FALSE(w.configuration.proxy); }},
      {"an empty computer name keeps the stored one", [](world::RuntimeConfig& c) { c.computer = ""; },
       [](world::World& w) { EXPECT_EQ(w.configuration.computer.name, "stored-name"); }},
  };
  for (const Case& c : cases) {
    world::World w;
    // Each case starts with a stored proxy, so the "proxy none" case has something to remove and
    // the "settings" case must replace socks5 with http rather than fill a gap.
    w.configuration.proxy = world::Proxy{"socks5", "old", "1080", std::nullopt};
    // The set-up is chosen by the text of the case name, so renaming that case would drop the
    // stored name and make its check fail. The others start without it, which is why the first
    // case can expect "host-1" from the system info.
    if (std::string(c.name).find("empty computer") != std::string::npos)
      w.configuration.computer.name = "stored-name";
    world::RuntimeConfig config;
    c.config(config);
    apply_runtime_config(w, config, info);
    SCOPED_TRACE(c.name);
    c.check(w);
    // Both ids must be filled in for every case, whatever the configuration set.
    EXPECT_EQ(w.configuration.world_id.size(), 36u);
    EXPECT_EQ(w.state.instance_id.size(), 36u);
  }
}

TEST(World, FirstContainerGivesTheStoredWorldAcrossRuns) {
  test::TempDir dir;
  paths::Paths paths(dir.path(), dir.path() / "resources");
  world::RuntimeConfig first_run;
  first_run.client_key = "ck";
  inject::Injector first(PrimaryBindingSpec(first_run, paths, main::get_system_info()));
  // The container hands out a pointer to a callable, hence the dereference before the call that
  // yields the world.
  auto w1 = (*first.get<GetWorld>())();
  // A separate store reads the same database file into a fresh world. Its id can match w1's only
  // if w1 had been written there.
  world::World stored;
  world::WorldStore(dir.path() / WORLD_DB_NAME).load(stored);
  EXPECT_NE(stored.configuration.world_id, w1->configuration.world_id) << "getting the world stores nothing";
  store_world(*first.get<world::WorldStore>(), *w1);  // what the bootstrap does once it holds the mutex
  // The second run gets an empty configuration, so the client key and the world id expected below
  // can come only from what was stored.
  inject::Injector second(PrimaryBindingSpec(world::RuntimeConfig{}, paths, main::get_system_info()));
  auto w2 = (*second.get<GetWorld>())();
  EXPECT_EQ(w2->configuration.world_id, w1->configuration.world_id) << "the world id is kept";
  EXPECT_NE(w2->state.instance_id, w1->state.instance_id) << "one instance id per run";
  EXPECT_EQ(w2->configuration.account->client_key(), "ck");
  // Masking with all keeps just the read, write and execute bits. They must be exactly 0600:
  // neither the group nor others may read the file, which holds the client key.
  EXPECT_EQ(fs::status(dir.path() / WORLD_DB_NAME).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The program's connection waits are the service's, not the short ones tests bind.
TEST(World, SecondContainerGivesTheConnectionTheServiceWaits) {
  test::TempDir dir;
  paths::Paths paths(dir.path(), dir.path() / "resources");
  const world::SystemInfo system_info = main::get_system_info();
  inject::Injector primary(PrimaryBindingSpec(world::RuntimeConfig{}, paths, system_info));
  auto world = (*primary.get<GetWorld>())();
  // The second container is built on the first one's world and store, so both work on the same
  // objects.
  inject::Injector secondary(SecondaryBindingSpec(world::RuntimeConfig{}, paths, system_info, world,
                                                  primary.get<world::WorldStore>()));
  const auto timings = secondary.get<client::connection::Timings>();
  const std::pair<double, double> waits[] = {
      {timings->UNABLE_TO_CONNECT_SERVICE_DISCOVERY, 5},
      {timings->UNABLE_TO_CONNECT, 3},
      {timings->HEARTBEAT_TIMEOUT, 5},
      {timings->CONNECTING_TIMEOUT, 10},
      {timings->SOCKET_ERROR, 1},
      {timings->SERVER_ERROR, 10},
      {timings->SOCKET_WRITE_ERROR, 10},
      {timings->REQUESTS_DISCOVERY_TIMEOUT, 6},
      {timings->PYCURL_DISCOVERY_TIMEOUT, 12},
  };
  // A failure names the position in the table above, counted from 0: "wait 3" is
  // CONNECTING_TIMEOUT. The values are whole numbers, which a double holds exactly, so plain
  // equality is fine.
  for (std::size_t i = 0; i < std::size(waits); ++i)
    EXPECT_EQ(waits[i].first, waits[i].second) << "wait " << i;
}

TEST(AccountText, MasksTheClientKeyOneStarPerCharacter) {
  struct Case {
    std::optional<std::string> key;
    std::string shown;
  };
  // The second and third keys are both 8 bytes long, yet need four and three stars, so counting
  // bytes would show eight for each. An empty key still gets its quotes, while a missing one is
  // None without quotes.
  const std::vector<Case> cases = {
      {"abc", "'***'"},
      {"ключ", "'****'"},                          // two bytes a character
      {"k\xe2\x82\xac\xf0\x9f\x94\x91", "'***'"},  // one, three and four bytes
      {"", "''"},
      {std::nullopt, "None"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(world::Account("a@b.c", c.key, 3).to_string(),
              "Account(email='a@b.c', client_key=" + c.shown + ", computer_id=3)")
        << c.key.value_or("None");
  }
}

TEST(EventLoggerTest, PrintsAndLogsEachLine) {
  test::LogCapture logs;
  std::ostringstream out;
  EventLogger logger(out);
  logger.report_gui_log({world::GuiLogEvent::APP_STARTING, "Application starting; me/1 on X."});
  logger.report_gui_log({world::GuiLogEvent::CLIENT_DISCONNECTED, "gone"});
  // The stream gets the event name in brackets, the message and a line end; the log record checked
  // next carries the same text.
  EXPECT_EQ(out.str(), "[APP_STARTING] Application starting; me/1 on X.\n[CLIENT_DISCONNECTED] gone\n");
  EXPECT_TRUE(logs.contains("gui", logs::Level::info, "[CLIENT_DISCONNECTED] gone"));
}

TEST(HeadlessAgents, TrayShowsPublishedLinesAndTheWindowsTakeTheirMessages) {
  std::ostringstream out;
  auto event_logger = std::make_shared<EventLogger>(out);
  actors::ActorSystem system;
  system.spawn<actors::PubSubAgent>();
  system.spawn<PreferencesAgent>();
  system.spawn<WelcomeAgent>();
  system.spawn<SystrayAgent>(event_logger);
  // Sent before the system starts and before anything is published, so the tray is already
  // subscribed when the line comes. The other way round the line could pass it by.
  system.channel(actors::PubSubAgent::name, SystrayAgent::name)
      .send(actors::PubSubAgent::SUBSCRIBE, std::string(core::LOG_TO_GUI));
  // Must be in place before start(), or records the agents write early would be missed.
  test::LogCapture logs;
  system.start();
  system.channel("pubsub").send(
      actors::PubSubAgent::PUBLISH,
      actors::Publish{core::LOG_TO_GUI, world::GuiLog{world::GuiLogEvent::APP_INFO, "hello"}});
  system.channel("preferences")
      .send(core::USR_SHOW_APP, world::GuiShowApp{true, false, world::GuiState::preferences});
  system.channel("welcome").send(core::USR_SHOW_APP,
                                 world::GuiShowApp{false, false, world::GuiState::preferences});
  // The messages are handled in the agents' own time, so the test waits for the log lines that
  // prove each one arrived before it stops the system.
  EXPECT_TRUE(logs.wait_for([](const test::LogLine& l) { return l.logger == "gui"; }));
  EXPECT_TRUE(logs.wait_for([](const test::LogLine& l) {
    return l.logger == "headless" && l.text.find("welcome") != std::string::npos;
  }));
  EXPECT_TRUE(logs.wait_for([](const test::LogLine& l) {
    return l.logger == "headless" && l.text.find("preferences") != std::string::npos;
  }));
  // Stopped before the stream is read: the tray's logger writes to it, and a string stream has no
  // lock of its own.
  system.stop();
  EXPECT_EQ(out.str(), "[APP_INFO] hello\n");
  // Every message sent above must have found a handler in the agent it went to.
  EXPECT_FALSE(logs.contains("actors", logs::Level::warning, "unhandled"));
}

TEST(CredentialsCheckerTest, AgainstTheDevelopmentService) {
  dev_service::DevService service;
  service.start();
  const auto& o = service.options();
  CredentialsChecker checker(service.base_url(), 10);
  world::HttpConfig trusted;
  trusted.cacert_file = service.ca_file().string();

  // The caller gives only e-mail and password; the client key in the returned account has to come
  // from the service.
  auto account = checker.run({o.email, o.password}, trusted);
  EXPECT_EQ(account->email(), o.email);
  EXPECT_EQ(account->client_key(), o.client_key);

  struct Case {
    const char* name;
    Credentials credentials;
    world::HttpConfig http;
    // Only the start is compared, because the text after "Unable to check credentials: " depends
    // on the cause.
    std::string message_prefix;
  };
  world::HttpConfig untrusted;  // the development CA is in no trust store
  world::HttpConfig unchecked;
  unchecked.ssl_verify = false;
  // Refused logins get one message whether the e-mail or the password is wrong. The other prefix
  // marks a check that could not be completed, here with correct credentials and a certificate
  // that fails.
  const std::vector<Case> cases = {
      {"wrong password", {o.email, "not-the-password"}, trusted, "Invalid e-mail or password"},
      {"unknown e-mail", {"nobody@example.com", o.password}, trusted, "Invalid e-mail or password"},
      {"server certificate not trusted", {o.email, o.password}, untrusted, "Unable to check credentials: "},
  };
  for (const Case& c : cases) {
    // ADD_FAILURE records the failure without throwing, so the handler below does not swallow it.
    // An exception of another type leaves the test body and fails the test.
    try {
      checker.run(c.credentials, c.http);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ProgressFailed& failure) {
      EXPECT_EQ(failure.gui_msg.rfind(c.message_prefix, 0), 0u) << c.name << ": " << failure.gui_msg;
    }
  }
  // Like the untrusted case, this has the right credentials and no CA file; ssl_verify alone makes
  // the difference between failure and success.
  EXPECT_EQ(checker.run({o.email, o.password}, unchecked)->client_key(), o.client_key)
      << "checking turned off";

  // The service object stays alive after stop(), so the options behind o can still be read, while
  // the checker keeps calling an address where nobody answers.
  service.stop();
  try {
    checker.run({o.email, o.password}, trusted);
    ADD_FAILURE() << "no service, yet accepted";
  } catch (const ProgressFailed& failure) {
    EXPECT_EQ(failure.gui_msg.rfind("Unable to check credentials: ", 0), 0u) << failure.gui_msg;
  }
}

TEST(CredentialsCheckerTest, ThroughTheConfiguredProxy) {
  test::TinyProxy proxy({"proxy-user", "proxy-pass"});
  // Without a usable proxy on this machine the test is skipped, with the reason, rather than
  // failed.
  if (!proxy.skip_reason().empty()) GTEST_SKIP() << proxy.skip_reason();
  dev_service::DevService service;
  service.start();
  const auto& o = service.options();
  CredentialsChecker checker(service.base_url(), 10);
  world::HttpConfig http;
  http.cacert_file = service.ca_file().string();
  // The proxy's login is separate from the account's credentials, and the port is passed as text.
  http.proxy = world::Proxy{"http", "127.0.0.1", std::to_string(proxy.port()),
                            std::make_pair(std::string("proxy-user"), std::string("proxy-pass"))};
  EXPECT_EQ(checker.run({o.email, o.password}, http)->client_key(), o.client_key);

  // Only the proxy password changes, so the failure must come from the proxy. It also shows that
  // the checker does not fall back to a direct connection, which would succeed here.
  http.proxy->auth = std::make_pair(std::string("proxy-user"), std::string("wrong"));
  try {
    checker.run({o.email, o.password}, http);
    ADD_FAILURE() << "the proxy refused us, yet accepted";
  } catch (const ProgressFailed& failure) {
    // A refusal by the proxy must read as a check that could not be made, not as a wrong account
    // password.
    EXPECT_EQ(failure.gui_msg.rfind("Unable to check credentials: ", 0), 0u) << failure.gui_msg;
  }
  service.stop();
}

}  // namespace
}  // namespace korvalith::app
