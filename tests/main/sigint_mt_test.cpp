// The korvalith program run as a child process, where its threads matter most: SIGINT during and
// after start-up, and a whole run against the development service to the hand-shake and out.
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
#include "main/program_helpers.hpp"
#include "support/child_process.hpp"

namespace korvalith {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TempDir;
using namespace testing;

TEST(Sigint, AfterStartUpClosesOnceWithExitCodeZero) {
  Sandbox box;
  ChildProcess child(testing::korvalith_program(), box.options(running_args(box, {"--shutdown-on-sigint"})));
  ASSERT_TRUE(child.wait_for_output("[APP_INFO]", 20)) << child.out() << child.err();
  // Wait for the handler to be in place: the log says so before the runner starts.
  for (int i = 0; i < 200 && read(box.log_file()).find("setting up sigint handler") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  child.send_signal(SIGINT);
  child.send_signal(SIGINT);
  ASSERT_EQ(child.wait(20), 0) << child.out();
  auto lines = testing::ui_lines(child.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(count_closing_lines(lines), 1u) << child.out();
  EXPECT_TRUE(is_closing_line(lines.back())) << lines.back();
  EXPECT_NE(lines.back().find("[APP_CLOSE] "), std::string::npos);
  EXPECT_NE(lines.back().find("Exit code 0."), std::string::npos);
  const std::string log = read(box.log_file());
  std::size_t first = log.find("Processing signal 2 (");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Processing signal", first + 1), std::string::npos) << "the exit is requested once";
}

TEST(Sigint, DuringStartUpEndsTheStartBeforeTheBootstrap) {
  Sandbox box;
  KeyServer server(200, R"({"clientKey": "slow-key"})");
  ChildProcess child(testing::korvalith_program(),
                     box.options({"--headless", box.settings_arg(), "--settings-dir-create", "--email=a@b.c",
                                  "--password=start-up-secret"},
                                 server.url()));
  ASSERT_TRUE(server.wait_for_request(20)) << child.out() << child.err();
  child.send_signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.release();
  ASSERT_EQ(child.wait(20), 0) << child.out();
  auto lines = testing::ui_lines(child.out());
  ASSERT_EQ(lines.size(), 3u) << child.out();
  EXPECT_EQ(lines[0].rfind("[APP_STARTING] ", 0), 0u);
  EXPECT_EQ(lines[1], "[INITIAL_SIGINT] SIGINT received before app start");
  EXPECT_TRUE(is_closing_line(lines[2])) << lines[2];
  EXPECT_NE(lines[2].find("[APP_CLOSE] "), std::string::npos);
  EXPECT_NE(lines[2].find("Exit code 0."), std::string::npos);
  EXPECT_FALSE(fs::exists(box.settings / "korvalith.lock")) << "the bootstrap never ran";
  // The check used HTTP Basic authentication; the password shows nowhere.
  EXPECT_NE(server.request().find("GET /client/key"), std::string::npos);
  EXPECT_NE(server.request().find("Authorization: Basic "), std::string::npos);
  for (const std::string& text : {child.out(), child.err(), read(box.log_file())})
    EXPECT_EQ(text.find("start-up-secret"), std::string::npos);
}

TEST(DevelopmentService, RunReachesTheHandshakeAndLeavesBySigint) {
  dev_service::DevService service;
  service.start();
  Sandbox box;
  const auto& o = service.options();
  ChildProcess child(testing::korvalith_program(),
                     box.options({"--headless", "--shutdown-on-sigint", box.settings_arg(), "--settings-dir-create",
                                  "--cacert-file=" + service.ca_file().string(), "--email=" + o.email,
                                  "--password=" + o.password, "--log-all"},
                                 service.base_url()));
  ASSERT_TRUE(child.wait_for_output("Authenticated.", 30)) << child.out() << child.err();
  EXPECT_TRUE(service.wait_for_handshakes(1, std::chrono::seconds(10)));
  child.send_signal(SIGINT);
  ASSERT_EQ(child.wait(20), 0) << child.out();

  auto lines = testing::ui_lines(child.out());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().rfind("[APP_STARTING] Application starting; ", 0), 0u);
  std::vector<std::string> members;
  for (const auto& line : lines) members.push_back(line.substr(0, line.find(']') + 1));
  auto position = [&](const std::string& member) {
    return std::find(members.begin(), members.end(), member) - members.begin();
  };
  EXPECT_LT(position("[CLIENT_FINDING_SERVER]"), position("[CLIENT_CONNECTING]"));
  EXPECT_LT(position("[CLIENT_CONNECTING]"), position("[CLIENT_HANDSHAKED]"));
  EXPECT_LT(position("[CLIENT_HANDSHAKED]"), static_cast<long>(members.size()));
  EXPECT_TRUE(is_closing_line(lines.back())) << lines.back();
  EXPECT_NE(lines.back().find("Exit code 0."), std::string::npos);
  EXPECT_EQ(count_closing_lines(lines), 1u);

  const std::string log = read(box.log_file());
  EXPECT_NE(log.find("BUILD CONFIGURATION version:"), std::string::npos);
  EXPECT_NE(log.find("PYTHON  : "), std::string::npos);
  EXPECT_NE(log.find("user, hostname, cwd : "), std::string::npos);
  const std::size_t crash_report_line = log.find("Setting send_crash_report to True");
  ASSERT_NE(crash_report_line, std::string::npos);
  EXPECT_GT(crash_report_line, log.rfind("Config command-line/")) << "the correction's line comes last";
  ASSERT_NE(log.rfind("overridden by build-constants/headless to True"), std::string::npos);
  EXPECT_GT(crash_report_line, log.rfind("overridden by build-constants/headless to True"));
  for (const std::string& text : {child.out(), child.err(), log}) {
    EXPECT_EQ(text.find(o.password), std::string::npos) << "password leaked";
    EXPECT_EQ(text.find(o.client_key), std::string::npos) << "client key leaked";
  }
  service.stop();
}

}  // namespace
}  // namespace korvalith
