// The korvalith program run as a child process: configuration checks, folder and certificate
// failures, the start-up mutex, SIGINT in each phase and a run against the development service.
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
#include "support/child_process.hpp"

namespace korvalith {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TempDir;

fs::path write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  return file;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A place to run the program: its own home, working folder and settings folder.
struct Sandbox {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path cwd = dir.path() / "cwd";
  fs::path settings = dir.path() / "settings";
  Sandbox() {
    fs::create_directories(home);
    fs::create_directories(cwd);
  }
  ChildProcess::Options options(std::vector<std::string> args, std::string service_url = "https://127.0.0.1:1") const {
    ChildProcess::Options o;
    o.args = std::move(args);
    o.cwd = cwd;
    o.env["HOME"] = home.string();
    o.env["KORVALITH_SERVICE_URL"] = service_url;
    o.unset_env = {"PRINT_CLIENT_EMAIL", "PRINT_CLIENT_PASSWORD"};
    return o;
  }
  std::string settings_arg() const { return "--settings-dir=" + settings.string(); }
  fs::path log_file() const { return settings / "logs" / "korvalith.log"; }
};

// Arguments that run the program with a client key against a service that is not there: it
// keeps trying to connect until it is told to stop.
std::vector<std::string> running_args(const Sandbox& box, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--headless", box.settings_arg(), "--settings-dir-create", "--client-key=test-key"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// "[APP_CLOSE] Closing after 1.234s. Exit code 0." (or APP_CLOSE_WITH_ERROR).
bool is_closing_line(const std::string& line) {
  std::string rest;
  for (const char* prefix : {"[APP_CLOSE] Closing after ", "[APP_CLOSE_WITH_ERROR] Closing after "}) {
    if (line.rfind(prefix, 0) == 0) rest = line.substr(std::string(prefix).size());
  }
  auto mid = rest.find("s. Exit code ");
  if (rest.empty() || mid == std::string::npos || mid == 0 || rest.back() != '.') return false;
  if (rest.substr(0, mid).find_first_not_of("0123456789dhm .") != std::string::npos) return false;
  std::string code = rest.substr(mid + 13, rest.size() - mid - 14);
  return !code.empty() && code.find_first_not_of("-0123456789") == std::string::npos;
}

std::size_t count_closing_lines(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n += is_closing_line(line) ? 1 : 0;
  return n;
}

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

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {
      {"good file", {"--config-file=" + good.string(), "--check"}, "Config OK :)", 0},
      {"unknown key", {"--config-file=" + unknown.string(), "--check"},
       "Config file '" + unknown.string() + "' line 2, key 'headles': unknown key", 3},
      {"missing file", {"--config-file=" + (box.dir.path() / "none.conf").string(), "--check"},
       "Config file '" + (box.dir.path() / "none.conf").string() + "' does not exist", 3},
      {"engine from the file", {"--config-file=" + engine.string(), "--check"}, "HTTP library 'curl' is not a permitted values", 2},
      {"relative settings folder from the file", {"--config-file=" + relative.string(), "--check"},
       "Settings dir \"some/where\" is not a absolute path, please use a fully qualified path. ", 2},
      {"command line beats the file", {"--config-file=" + engine.string(), "--check", "--http-library=requests"}, "Config OK :)", 0},
      {"certificate file missing (relative path shown absolute)",
       {"--config-file=" + good.string(), "--check", "--cacert-file=missing.pem"},
       "Cacert file '" + (box.cwd / "missing.pem").string() + "' does not exist", 7},
      {"certificate path is a folder",
       {"--config-file=" + good.string(), "--check", "--cacert-file=" + (box.dir.path() / "a-folder").string()},
       "Cacert file '" + (box.dir.path() / "a-folder").string() + "' is not a file", 7},
      {"certificate file readable", {"--config-file=" + good.string(), "--check", "--cacert-file=" + cacert.string()},
       "Config OK :)", 0},
      {"settings folder missing", {"--config-file=" + good.string(), "--check", "--settings-dir=" + missing_settings},
       "Settings dir \"" + missing_settings + "\" doesn't exist. Using --settings-dir-create might help.", 5},
  };
  for (const Case& c : cases) {
    auto result = testing::run_program(testing::korvalith_program(), box.options(c.args));
    EXPECT_EQ(result.out, c.out + "\n") << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
  }

  // A settings folder where a file stands is an operating-system error of its own.
  auto result = testing::run_program(testing::korvalith_program(),
                                     box.options({"--config-file=" + good.string(), "--check", "--settings-dir=" + a_file.string()}));
  EXPECT_EQ(result.status, 6) << result.out;
  EXPECT_NE(result.out.find(a_file.string()), std::string::npos) << result.out;
}

TEST(ConfigCheck, CreatesTheSettingsFolderOnRequestButNothingElse) {
  Sandbox box;
  const fs::path good = write(box.dir.path() / "good.conf", "[korvalith]\n");
  auto result = testing::run_program(
      testing::korvalith_program(),
      box.options({"--config-file=" + good.string(), "--check", box.settings_arg(), "--settings-dir-create"}));
  EXPECT_EQ(result.out, "Config OK :)\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(fs::is_directory(box.settings));
  EXPECT_FALSE(fs::exists(box.settings / "logs")) << "a check configures no logging";
  EXPECT_TRUE(fs::exists(box.cwd / "resources" / "sample_config.conf"));
  EXPECT_TRUE(fs::exists(box.home / ".korvalith" / "korvalith.conf")) << "the sample is copied to the default location";
}

TEST(StartFailures, PathsAndLoggingErrorsHaveTheirOwnExitCodes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& settings)> prepare;
    int status;
  };
  const std::vector<Case> cases = {
      {"logs folder is a file", [](const fs::path& s) { write(s / "logs", "x"); }, 10},
      {"log file is a folder", [](const fs::path& s) { fs::create_directories(s / "logs" / "korvalith.log"); }, 12},
  };
  for (const Case& c : cases) {
    Sandbox box;
    fs::create_directories(box.settings);
    c.prepare(box.settings);
    auto result = testing::run_program(testing::korvalith_program(), box.options(running_args(box)));
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.out;
    EXPECT_NE(result.out.find("logs"), std::string::npos) << c.name << ": " << result.out;
    EXPECT_TRUE(testing::ui_lines(result.out).empty()) << c.name << ": nothing started";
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
      {"certificate file unreadable", {"--config-file=" + good.string(), "--check", "--cacert-file=" + secret_ca.string()}, 8,
       "Permissions error opening cacert file; " + secret_ca.string() + "\n"},
      {"settings folder cannot be made",
       {"--config-file=" + good.string(), "--check", "--settings-dir=" + (closed / "sub").string(), "--settings-dir-create"}, 4,
       ""},
      {"log file not writable", {"--headless", "--client-key=k", "--settings-dir=" + open_settings.string()}, 11, ""},
  };
  for (const Case& c : cases) {
    auto options = box.options(c.args);
    options.args.insert(options.args.begin(), testing::korvalith_program().string());
    for (const char* a : {"--clear-groups", "--regid=nogroup", "--reuid=nobody"}) options.args.insert(options.args.begin(), a);
    auto result = testing::run_program("/usr/bin/setpriv", options);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.out << result.err;
    if (!c.out_prefix.empty()) {
      EXPECT_EQ(result.out, c.out_prefix) << c.name;
    }
  }
}

TEST(StartupMutex, SecondInstanceEndsWithStartMutex) {
  Sandbox box;
  ChildProcess first(testing::korvalith_program(), box.options(running_args(box)));
  ASSERT_TRUE(first.wait_for_output("[APP_INFO]", 20)) << first.out() << first.err();

  auto second = testing::run_program(testing::korvalith_program(), box.options(running_args(box)));
  EXPECT_EQ(second.status, 13) << second.out;
  auto lines = testing::ui_lines(second.out);
  ASSERT_EQ(lines.size(), 3u) << second.out;
  EXPECT_EQ(lines[0].rfind("[APP_STARTING] Application starting; ", 0), 0u);
  EXPECT_EQ(lines[1], "[APP_STARTING_ERROR] Another instance of the application is already running with the settings folder '" +
                          box.settings.string() + "'.");
  EXPECT_TRUE(is_closing_line(lines[2])) << lines[2];
  EXPECT_NE(lines[2].find("[APP_CLOSE_WITH_ERROR]"), std::string::npos);
  EXPECT_NE(lines[2].find("Exit code 13."), std::string::npos);

  // Multiple instances allowed: the second one runs too.
  ChildProcess third(testing::korvalith_program(), box.options(running_args(box, {"--allow-multiple-instances"})));
  EXPECT_TRUE(third.wait_for_output("[APP_INFO]", 20)) << third.out();
  third.send_signal(SIGINT);
  EXPECT_EQ(third.wait(20), 0);

  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait(20), 0);
}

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

// A loopback HTTP server for the credentials check that answers when it is told to.
class KeyServer {
 public:
  KeyServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeyServer() {
    release();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Answers held requests (and every later one at once).
  void release() {
    if (!released_.exchange(true)) gate_.set_value();
  }
  bool wait_for_request(double seconds) {
    return requested_.get_future().wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
  }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      request_ = data;
    }
    requested_.set_value();
    gate_future_.wait();
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(client);
  }

  int status_;
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::promise<void> gate_;
  std::shared_future<void> gate_future_ = gate_.get_future().share();
  std::atomic<bool> released_{false};
  std::promise<void> requested_;
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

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

TEST(Credentials, RefusedCredentialsEndTheProgram) {
  Sandbox box;
  KeyServer server(401, R"({"error": "no"})");
  server.release();
  auto result = testing::run_program(
      testing::korvalith_program(),
      box.options({"--headless", box.settings_arg(), "--settings-dir-create", "--email=a@b.c", "--password=wrong-secret", "--log-all"},
                  server.url()));
  EXPECT_EQ(result.status, 14) << result.out;
  auto lines = testing::ui_lines(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines[1],
            "[COMMAND_LINE_CREDENTIALS_FAIL] Credentials passed on command line or in config file are not valid. The program "
            "will exit. Error detail is 'Invalid e-mail or password'.");
  EXPECT_TRUE(is_closing_line(lines[2])) << lines[2];
  EXPECT_NE(lines[2].find("[APP_CLOSE_WITH_ERROR] "), std::string::npos);
  EXPECT_NE(lines[2].find("Exit code 14."), std::string::npos);
  const std::string log = read(box.log_file());
  EXPECT_NE(log.find("Config command-line/password value ************"), std::string::npos) << "masked debug line";
  for (const std::string& text : {result.out, result.err, log}) EXPECT_EQ(text.find("wrong-secret"), std::string::npos);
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
  EXPECT_NE(log.find("Setting send_crash_report to True"), std::string::npos);
  for (const std::string& text : {child.out(), child.err(), log}) {
    EXPECT_EQ(text.find(o.password), std::string::npos) << "password leaked";
    EXPECT_EQ(text.find(o.client_key), std::string::npos) << "client key leaked";
  }
  service.stop();
}

}  // namespace
}  // namespace korvalith
