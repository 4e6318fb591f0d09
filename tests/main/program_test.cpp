// The korvalith program run as a child process: configuration checks, folder, certificate,
// logging and world-store failures, the start-up mutex, a client that stops trying and refused
// credentials.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "dev_service/dev_service.hpp"
#include "korvalith/build/constants.hpp"
#include "korvalith/world/world_store.hpp"
#include "main/program_helpers.hpp"
#include "support/child_process.hpp"
#include "support/refused_port.hpp"

namespace korvalith {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempDir;
using namespace test;

TEST(ConfigCheck, PrintsOneLineAndEndsWithItsExitCode) {
  Sandbox box;
  const fs::path good = write(box.dir.path() / "good.conf", "[korvalith]\nheadless = true\n");
  const fs::path unknown = write(box.dir.path() / "unknown.conf", "[korvalith]\nheadles = true\n");
  const fs::path engine = write(box.dir.path() / "engine.conf", "[korvalith]\nhttp_engine = curl\n");
  const fs::path relative = write(box.dir.path() / "relative.conf", "[korvalith]\nbase_dir = some/where\n");
  const fs::path cacert = write(box.dir.path() / "ca.pem", "not checked for content here\n");
  const fs::path a_file = write(box.dir.path() / "a-file", "x");
  fs::create_directories(box.dir.path() / "a-folder");
  const std::string missing_settings = (box.dir.path() / "missing").string();
  const fs::path dangling = box.dir.path() / "dangling";
  fs::create_symlink(box.dir.path() / "nowhere", dangling);
  const std::string dangling_text =
      "Settings dir \"" + dangling.string() + "\" is a symbolic link to \"" +
      (box.dir.path() / "nowhere").string() +
      "\", which does not exist; create that folder or point the link elsewhere.";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {
      {"good file", {"--config-file=" + good.string(), "--check"}, "Config OK :)", 0},
      {"unknown key",
       {"--config-file=" + unknown.string(), "--check"},
       "Config file '" + unknown.string() + "' line 2, key 'headles': unknown key",
       3},
      {"missing file",
       {"--config-file=" + (box.dir.path() / "none.conf").string(), "--check"},
       "Config file '" + (box.dir.path() / "none.conf").string() + "' does not exist",
       3},
      {"engine from the file",
       {"--config-file=" + engine.string(), "--check"},
       "HTTP library 'curl' is not a permitted values",
       2},
      {"relative settings folder from the file",
       {"--config-file=" + relative.string(), "--check"},
       "Settings dir \"some/where\" is not a absolute path, please use a fully qualified path. ",
       2},
      {"command line beats the file",
       {"--config-file=" + engine.string(), "--check", "--http-library=requests"},
       "Config OK :)",
       0},
      {"certificate file missing (relative path shown absolute)",
       {"--config-file=" + good.string(), "--check", "--cacert-file=missing.pem"},
       "Cacert file '" + (box.cwd / "missing.pem").string() + "' does not exist",
       7},
      {"certificate path is a folder",
       {"--config-file=" + good.string(), "--check",
        "--cacert-file=" + (box.dir.path() / "a-folder").string()},
       "Cacert file '" + (box.dir.path() / "a-folder").string() + "' is not a file",
       7},
      {"certificate file readable",
       {"--config-file=" + good.string(), "--check", "--cacert-file=" + cacert.string()},
       "Config OK :)",
       0},
      {"settings folder missing",
       {"--config-file=" + good.string(), "--check", "--settings-dir=" + missing_settings},
       "Settings dir \"" + missing_settings + "\" doesn't exist. Using --settings-dir-create might help.",
       5},
      {"settings folder a link to nowhere",
       {"--config-file=" + good.string(), "--check", "--settings-dir=" + dangling.string()},
       dangling_text,
       6},
      {"settings folder a link to nowhere, to be created",
       {"--config-file=" + good.string(), "--check", "--settings-dir=" + dangling.string(),
        "--settings-dir-create"},
       dangling_text,
       6},
  };
  for (const Case& c : cases) {
    auto result = test::run_program(test::korvalith_program(), box.options(c.args));
    EXPECT_EQ(result.out, c.out + "\n") << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
  }

  // A settings folder where a file stands is an operating-system error of its own.
  auto result = test::run_program(
      test::korvalith_program(),
      box.options({"--config-file=" + good.string(), "--check", "--settings-dir=" + a_file.string()}));
  EXPECT_EQ(result.status, 6) << result.out;
  EXPECT_NE(result.out.find(a_file.string()), std::string::npos) << result.out;
}

TEST(ConfigCheck, CreatesTheSettingsFolderOnRequestButNothingElse) {
  Sandbox box;
  const fs::path good = write(box.dir.path() / "good.conf", "[korvalith]\n");
  auto result = test::run_program(
      test::korvalith_program(), box.options({"--config-file=" + good.string(), "--check", box.settings_arg(),
                                              "--settings-dir-create"}));
  EXPECT_EQ(result.out, "Config OK :)\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(fs::is_directory(box.settings));
  EXPECT_FALSE(fs::exists(box.settings / "logs")) << "a check configures no logging";
  EXPECT_TRUE(fs::is_empty(box.cwd)) << "nothing is written to the current folder";
  EXPECT_TRUE(fs::exists(box.home / ".korvalith" / "korvalith.conf"))
      << "the sample is copied to the default location";
}

// The default configuration is the program's own sample: a sample planted in the current folder
// is neither read nor copied, and no request writes anything there.
TEST(SampleConfig, ComesFromTheProgramNotFromTheCurrentFolder) {
  const std::string shipped = read(fs::path(KORVALITH_SOURCE_DIR) / "resources" / "sample_config.conf");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool planted;
    std::string out_holds;
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, false, "Usage:"},
      {"version", {"--version"}, false, ""},
      {"check of the copy, with a sample planted in the current folder",
       {"--check", "--config-file=../home/.korvalith/korvalith.conf"},
       true,
       "Config OK :)\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    if (c.planted) {
      fs::create_directories(box.cwd / "resources");
      write(box.cwd / "resources" / "sample_config.conf",
            "[korvalith]\nhttp_engine = curl\nssl_verify = false\n");
    }
    const auto cwd_before = file_contents(box.cwd);
    auto result = test::run_program(test::korvalith_program(), box.options(c.args));
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.out;
    EXPECT_NE(result.out.find(c.out_holds), std::string::npos) << c.name << ": " << result.out;
    EXPECT_EQ(file_contents(box.cwd), cwd_before) << c.name;
    EXPECT_EQ(fs::exists(box.cwd / "resources"), c.planted) << c.name;
    const fs::path copied = box.home / ".korvalith" / "korvalith.conf";
    EXPECT_EQ(read(copied), shipped) << c.name;
    EXPECT_EQ(fs::status(copied).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
  }
}

TEST(StartFailures, PathsAndLoggingErrorsHaveTheirOwnExitCodes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& settings)> prepare;
    int status;
  };
  const std::vector<Case> cases = {
      {"logs folder is a file", [](const fs::path& s) { write(s / "logs", "x"); }, 10},
      {"log file is a folder",
       [](const fs::path& s) { fs::create_directories(s / "logs" / "korvalith.log"); }, 12},
  };
  for (const Case& c : cases) {
    Sandbox box;
    fs::create_directories(box.settings);
    c.prepare(box.settings);
    auto result = test::run_program(test::korvalith_program(), box.options(running_args(box)));
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.out;
    EXPECT_NE(result.out.find("logs"), std::string::npos) << c.name << ": " << result.out;
    EXPECT_TRUE(test::ui_lines(result.out).empty()) << c.name << ": nothing started";
  }
}

// Permission failures as an unprivileged user: root opens every file.
TEST(StartFailures, PermissionErrors) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
  Sandbox box;
  fs::permissions(box.dir.path(), fs::perms::all);
  fs::permissions(box.cwd, fs::perms::all);
  fs::permissions(box.home, fs::perms::all);
  const fs::path good = write(box.dir.path() / "good.conf", "[korvalith]\n");
  fs::permissions(good, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const fs::path secret_ca = write(box.dir.path() / "ca.pem", "x");
  fs::permissions(secret_ca, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path closed = box.dir.path() / "closed";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms::owner_all);
  const fs::path open_settings = box.dir.path() / "open-settings";
  fs::create_directories(open_settings / "logs");
  fs::permissions(open_settings, fs::perms::all);
  fs::permissions(open_settings / "logs", fs::perms::all);
  write(open_settings / "logs" / "korvalith.log", "");
  fs::permissions(open_settings / "logs" / "korvalith.log", fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
  };
  const std::vector<Case> cases = {
      {"certificate file unreadable",
       {"--config-file=" + good.string(), "--check", "--cacert-file=" + secret_ca.string()},
       8,
       "Permissions error opening cacert file; " + secret_ca.string() + "\n"},
      {"settings folder cannot be made",
       {"--config-file=" + good.string(), "--check", "--settings-dir=" + (closed / "sub").string(),
        "--settings-dir-create"},
       4,
       ""},
      {"log file not writable",
       {"--headless", "--client-key=k", "--settings-dir=" + open_settings.string()},
       11,
       ""},
  };
  for (const Case& c : cases) {
    auto options = box.options(c.args);
    options.args.insert(options.args.begin(), test::korvalith_program().string());
    for (const char* a : {"--clear-groups", "--regid=nogroup", "--reuid=nobody"})
      options.args.insert(options.args.begin(), a);
    auto result = test::run_program("/usr/bin/setpriv", options);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.out << result.err;
    if (!c.out_prefix.empty()) {
      EXPECT_EQ(result.out, c.out_prefix) << c.name;
    }
  }
}

TEST(StartupMutex, SecondInstanceEndsWithStartMutex) {
  Sandbox box;
  ChildProcess first(test::korvalith_program(), box.options(running_args(box)));
  ASSERT_TRUE(first.wait_for_output("[APP_INFO]", 20)) << first.out() << first.err();

  auto second = test::run_program(test::korvalith_program(), box.options(running_args(box)));
  EXPECT_EQ(second.status, 13) << second.out;
  auto lines = test::ui_lines(second.out);
  ASSERT_EQ(lines.size(), 3u) << second.out;
  EXPECT_EQ(lines[0].rfind("[APP_STARTING] Application starting; ", 0), 0u);
  EXPECT_EQ(lines[1],
            "[APP_STARTING_ERROR] Another instance of the application is already running with the settings "
            "folder '" +
                box.settings.string() + "'.");
  EXPECT_TRUE(is_closing_line(lines[2])) << lines[2];
  EXPECT_NE(lines[2].find("[APP_CLOSE_WITH_ERROR]"), std::string::npos);
  EXPECT_NE(lines[2].find("Exit code 13."), std::string::npos);

  // Multiple instances allowed: the second one runs too.
  ChildProcess third(test::korvalith_program(),
                     box.options(running_args(box, {"--allow-multiple-instances"})));
  EXPECT_TRUE(third.wait_for_output("[APP_INFO]", 20)) << third.out();
  third.send_signal(SIGINT);
  EXPECT_EQ(third.wait(20), 0);

  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait(20), 0);
}

// A refused start changes no stored file of the running instance: not the world (account, proxy,
// computer name, certificate checking), not the lock, not the configuration.
TEST(StartupMutex, RefusedSecondInstanceLeavesEveryStoredFileAsItWas) {
  Sandbox box;
  ChildProcess first(test::korvalith_program(), box.options(running_args(box)));
  ASSERT_TRUE(first.wait_for_output("[APP_INFO]", 20)) << first.out() << first.err();
  const auto settings_before = file_contents(box.settings, "logs");
  ASSERT_EQ(settings_before.count("world.db"), 1u) << "the running instance stored its world";
  const auto home_before = file_contents(box.home);

  auto second = test::run_program(
      test::korvalith_program(),
      box.options({"--headless", box.settings_arg(), "--client-key=OTHERKEY", "--no-ssl-verify",
                   "--computer-name=other-name", "--proxy-none", "--computer-id=99"}));
  EXPECT_EQ(second.status, 13) << second.out;
  EXPECT_EQ(file_contents(box.settings, "logs"), settings_before);
  EXPECT_EQ(file_contents(box.home), home_before);

  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait(20), 0);
  world::World stored;
  world::WorldStore(box.settings / "world.db").load(stored);
  EXPECT_EQ(stored.configuration.account->client_key(), "test-key");
  EXPECT_TRUE(stored.configuration.ssl_verify);
}

// A stored world that cannot be read is no start-up check: the failure leaves the start-up
// entry, and the launcher prints it and ends with status 1, before any user-interface line and
// without showing what the store holds.
TEST(StartFailures, UnreadableWorldStoreIsLeftToTheLauncher) {
  const std::string stored_key = "stored-secret-key-91c";
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> prepare;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"not a database", [](const fs::path& db) { write(db, std::string(200, 'x')); },
       "file is not a database"},
      {"a folder", [](const fs::path& db) { fs::create_directories(db); }, "Is a directory"},
      {"a damaged row holding the client key",
       [&](const fs::path& db) {
         world::World w;
         w.configuration.account->set_data({"a@b.c", stored_key, 7});
         world::WorldStore(db).set(w);
         std::string bytes = read(db);
         const std::size_t at = bytes.find("\"client_key\"");
         ASSERT_NE(at, std::string::npos);
         bytes[at] = '{';  // same length, no longer JSON
         write(db, bytes);
       },
       "row account is damaged"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    fs::create_directories(box.settings);
    const fs::path db = box.settings / "world.db";
    c.prepare(db);
    auto result = test::run_program(test::korvalith_program(),
                                    box.options({"--headless", box.settings_arg(), "--log-all"}));
    EXPECT_EQ(result.status, 1) << c.name << ": " << result.out << result.err;
    EXPECT_EQ(result.out.rfind("Unhandled error: WorldStoreError: World store " + db.string() + ": ", 0), 0u)
        << c.name << ": " << result.out;
    EXPECT_NE(result.out.find(c.cause), std::string::npos) << c.name << ": " << result.out;
    EXPECT_TRUE(test::ui_lines(result.out).empty()) << c.name << ": nothing started, so nothing closes";
    for (const std::string& text : {result.out, result.err, read(box.log_file())})
      EXPECT_EQ(text.find(stored_key), std::string::npos) << c.name;
  }
}

TEST(Runner, ClientThatStopsTryingEndsTheProgram) {
  Sandbox box;
  auto result = test::run_program(test::korvalith_program(),
                                  box.options({"--headless", box.settings_arg(), "--settings-dir-create"}));
  EXPECT_EQ(result.status, 14) << result.out;
  EXPECT_NE(result.out.find("\nDisconnected: No ClientKey. Unable to connect.\n"), std::string::npos)
      << result.out;
  auto lines = test::ui_lines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[APP_CLOSE_WITH_ERROR] Closing after ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("Exit code 14."), std::string::npos);
}

TEST(Credentials, RefusedCredentialsEndTheProgram) {
  Sandbox box;
  KeyServer server(401, R"({"error": "no"})");
  server.release();
  auto result = test::run_program(test::korvalith_program(),
                                  box.options({"--headless", box.settings_arg(), "--settings-dir-create",
                                               "--email=a@b.c", "--password=wrong-secret", "--log-all"},
                                              server.url()));
  EXPECT_EQ(result.status, 14) << result.out;
  auto lines = test::ui_lines(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines[1],
            "[COMMAND_LINE_CREDENTIALS_FAIL] Credentials passed on command line or in config file are not "
            "valid. The program "
            "will exit. Error detail is 'Invalid e-mail or password'.");
  EXPECT_TRUE(is_closing_line(lines[2])) << lines[2];
  EXPECT_NE(lines[2].find("[APP_CLOSE_WITH_ERROR] "), std::string::npos);
  EXPECT_NE(lines[2].find("Exit code 14."), std::string::npos);
  const std::string log = read(box.log_file());
  EXPECT_NE(log.find("Config command-line/password value ************"), std::string::npos)
      << "masked debug line";
  for (const std::string& text : {result.out, result.err, log})
    EXPECT_EQ(text.find("wrong-secret"), std::string::npos);
}

// Certificate checking switched off is said at the start and holds for that run only: the next
// run refuses the development service's certificate, which no trust store holds.
TEST(DevelopmentService, CertificateCheckingOffHoldsForItsRunOnly) {
  dev_service::DevService service;
  service.start();
  const auto& o = service.options();
  Sandbox box;
  const std::vector<std::string> args = {"--headless",         "--shutdown-on-sigint",
                                         box.settings_arg(),   "--settings-dir-create",
                                         "--email=" + o.email, "--password=" + o.password};
  std::vector<std::string> unchecked = args;
  unchecked.push_back("--no-ssl-verify");
  const std::string off_line =
      "[APP_INFO] Certificate checking is off for this run: server certificates are not verified.";

  ChildProcess first(test::korvalith_program(), box.options(unchecked, service.base_url()));
  ASSERT_TRUE(first.wait_for_output("Authenticated.", 30)) << first.out() << first.err();
  first.send_signal(SIGINT);
  ASSERT_EQ(first.wait(20), 0) << first.out();
  auto lines = test::ui_lines(first.out());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], off_line) << first.out();
  EXPECT_NE(read(box.log_file()).find("Certificate checking is off for this run"), std::string::npos);

  auto second = test::run_program(test::korvalith_program(), box.options(args, service.base_url()));
  EXPECT_EQ(second.status, 14) << second.out;
  EXPECT_NE(second.out.find("[COMMAND_LINE_CREDENTIALS_FAIL] "), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find(off_line), std::string::npos) << second.out;
  EXPECT_EQ(service.handshakes(), 1) << "only the unchecked run got through";
  service.stop();
}

// The protocol log and the server address override are development tools: a release build
// takes them from no layer, the configuration file included.
TEST(DevelopmentService, ProtocolLogFromTheFileOnlyInADevelopmentBuild) {
  dev_service::DevService service;
  service.start();
  Sandbox box;
  test::RefusedPort refused;
  const fs::path protocol_log = box.dir.path() / "protocol.log";
  std::string text = "[korvalith]\nserver_protocol_logfile = " + protocol_log.string() + "\n";
  // A release build must ignore this override; a development build would follow it to nowhere.
  if (!build::develop) text += "override_server_address = 127.0.0.1:" + std::to_string(refused.port()) + "\n";
  const fs::path conf = write(box.dir.path() / "dev.conf", text);
  ChildProcess child(
      test::korvalith_program(),
      box.options({"--headless", "--shutdown-on-sigint", box.settings_arg(), "--settings-dir-create",
                   "--config-file=" + conf.string(), "--cacert-file=" + service.ca_file().string(),
                   "--client-key=" + service.options().client_key},
                  service.base_url()));
  ASSERT_TRUE(child.wait_for_output("Authenticated.", 30)) << child.out() << child.err();
  child.send_signal(SIGINT);
  ASSERT_EQ(child.wait(20), 0) << child.out();
  EXPECT_EQ(fs::exists(protocol_log), build::develop);
}

}  // namespace
}  // namespace korvalith
