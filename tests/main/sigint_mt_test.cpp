// The korvalith program run as a child process, where its threads matter most: SIGINT during and
// after start-up, and whole runs against the development service to the hand-shake and out.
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
#include "korvalith/world/world_store.hpp"
#include "main/program_helpers.hpp"
#include "support/child_process.hpp"
#include "support/tinyproxy.hpp"

namespace korvalith {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempDir;
using namespace test;

// Two signals go out back to back, and the run must still give one closing line, one log entry and
// status 0. A second SIGINT therefore neither asks for another exit nor kills the process while it
// is closing.
TEST(Sigint, AfterStartUpClosesOnceWithExitCodeZero) {
  Sandbox box;
  ChildProcess child(test::korvalith_program(), box.options(running_args(box, {"--shutdown-on-sigint"})));
  ASSERT_TRUE(child.wait_for_output("[APP_INFO]", 20)) << child.out() << child.err();
  // Wait for the handler to be in place: the log says so before the runner starts.
  for (int i = 0; i < 200 && read(box.log_file()).find("setting up sigint handler") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The poll above gives up after about 4 seconds (200 tries, 20 ms apart) without failing by
  // itself. A handler that never announces itself shows up further down, in the exit code or in
  // the log checks.
  child.send_signal(SIGINT);
  child.send_signal(SIGINT);
  ASSERT_EQ(child.wait(20), 0) << child.out();
  auto lines = test::ui_lines(child.out());
  // Fatal, because lines.back() below is undefined on an empty vector.
  ASSERT_FALSE(lines.empty());
  // One closing line in all, and that one at the very end: together the two checks show that
  // nothing is printed after it.
  EXPECT_EQ(count_closing_lines(lines), 1u) << child.out();
  EXPECT_TRUE(is_closing_line(lines.back())) << lines.back();
  EXPECT_NE(lines.back().find("[APP_CLOSE] "), std::string::npos);
  EXPECT_NE(lines.back().find("Exit code 0."), std::string::npos);
  const std::string log = read(box.log_file());
  // Signal 2 is SIGINT. The second search starts one character past the first hit, so it can match
  // only a further entry, which would mean that both signals were worked on.
  std::size_t first = log.find("Processing signal 2 (");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Processing signal", first + 1), std::string::npos) << "the exit is requested once";
}

// The request arriving at the key server is the cue that the child is inside its credentials
// check, so the signal lands in that phase and not before or after it. The reply is let go only
// afterwards, and the start must still end there although the check could now succeed.
TEST(Sigint, DuringStartUpEndsTheStartBeforeTheBootstrap) {
  Sandbox box;
  KeyServer server(200, R"({"clientKey": "slow-key"})");
  ChildProcess child(test::korvalith_program(),
                     box.options({"--headless", box.settings_arg(), "--settings-dir-create", "--email=a@b.c",
                                  "--password=start-up-secret"},
                                 server.url()));
  ASSERT_TRUE(server.wait_for_request(20)) << child.out() << child.err();
  child.send_signal(SIGINT);
  // Delivery to another process is asynchronous. The pause gives the child time to take the signal
  // in before the reply arrives; without it the reply could win the race and the start might go
  // on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.release();
  ASSERT_EQ(child.wait(20), 0) << child.out();
  auto lines = test::ui_lines(child.out());
  // Fatal, since the checks below index all three lines. A fourth line would mean that the start
  // went on past the interrupted check.
  ASSERT_EQ(lines.size(), 3u) << child.out();
  // rfind with position 0 can match only at the very beginning, so comparing with 0 is a
  // starts-with test that does not scan the rest of the line.
  EXPECT_EQ(lines[0].rfind("[APP_STARTING] ", 0), 0u);
  EXPECT_EQ(lines[1], "[INITIAL_SIGINT] SIGINT received before app start");
  EXPECT_TRUE(is_closing_line(lines[2])) << lines[2];
  EXPECT_NE(lines[2].find("[APP_CLOSE] "), std::string::npos);
  EXPECT_NE(lines[2].find("Exit code 0."), std::string::npos);
  EXPECT_FALSE(fs::exists(box.settings / "korvalith.lock")) << "the bootstrap never ran";
  // The check used HTTP Basic authentication; the password shows nowhere.
  EXPECT_NE(server.request().find("GET /client/key"), std::string::npos);
  EXPECT_NE(server.request().find("Authorization: Basic "), std::string::npos);
  // The braced list holds copies of the three texts and lives until the loop ends, so the
  // reference stays valid through each pass.
  for (const std::string& text : {child.out(), child.err(), read(box.log_file())})
    EXPECT_EQ(text.find("start-up-secret"), std::string::npos);
}

// A service that never answers the credentials check: SIGINT ends the wait at once instead of
// the check's own time-out, like a SIGINT in every other phase of the start.
TEST(Sigint, DuringAnUnansweredCredentialsCheckEndsTheStart) {
  Sandbox box;
  KeyServer server(200, R"({"clientKey": "never-sent"})");
  ChildProcess child(test::korvalith_program(),
                     box.options({"--headless", box.settings_arg(), "--settings-dir-create", "--email=a@b.c",
                                  "--password=unanswered-secret"},
                                 server.url()));
  ASSERT_TRUE(server.wait_for_request(20)) << child.out() << child.err();
  // No release() follows, unlike in the test above: the child has to leave while its request is
  // still open.
  child.send_signal(SIGINT);
  // Well below the check's 20 s time-out, so only a SIGINT that ends the wait gets here.
  ASSERT_EQ(child.wait(10), 0) << child.out();
  auto lines = test::ui_lines(child.out());
  ASSERT_EQ(lines.size(), 3u) << child.out();
  EXPECT_EQ(lines[1], "[INITIAL_SIGINT] SIGINT received before app start");
  EXPECT_TRUE(is_closing_line(lines[2])) << lines[2];
  EXPECT_NE(lines[2].find("[APP_CLOSE] "), std::string::npos);
  EXPECT_NE(lines[2].find("Exit code 0."), std::string::npos);
  // The database is opened here only after the child has exited, so the two processes do not use
  // it at the same time. Loading into a fresh World and finding no world_id shows that the child
  // stored no configuration of its own.
  world::World stored;
  world::WorldStore(box.settings / "world.db").load(stored);
  EXPECT_TRUE(stored.configuration.world_id.empty())
      << "a start that ended before the bootstrap stores nothing";
}

// Progress is followed from both ends: the child's output says when it is authenticated, the
// service's own count confirms the hand-shake, and only then is SIGINT sent. The checks after the
// exit therefore describe a complete run, from the first line to the closing line.
TEST(DevelopmentService, RunReachesTheHandshakeAndLeavesBySigint) {
  dev_service::DevService service;
  service.start();
  Sandbox box;
  const auto& o = service.options();
  ChildProcess child(test::korvalith_program(),
                     box.options({"--headless", "--shutdown-on-sigint", box.settings_arg(),
                                  "--settings-dir-create", "--cacert-file=" + service.ca_file().string(),
                                  "--email=" + o.email, "--password=" + o.password, "--log-all"},
                                 service.base_url()));
  ASSERT_TRUE(child.wait_for_output("Authenticated.", 30)) << child.out() << child.err();
  EXPECT_TRUE(service.wait_for_handshakes(1, std::chrono::seconds(10)));
  child.send_signal(SIGINT);
  ASSERT_EQ(child.wait(20), 0) << child.out();

  auto lines = test::ui_lines(child.out());
  // Guards front() and back() below; the connection events in between are checked one by one.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().rfind("[APP_STARTING] Application starting; ", 0), 0u);
  std::vector<std::string> members;
  // Cuts each line down to its leading tag, so "[APP_CLOSE] ..." becomes "[APP_CLOSE]". For a line
  // without ']' find gives npos, and npos + 1 wraps to 0, which leaves an empty entry. The indexes
  // of members and lines therefore stay the same.
  for (const auto& line : lines) members.push_back(line.substr(0, line.find(']') + 1));
  // Gives the index of the first line with this tag, or members.size() when there is none, so a
  // missing event ranks behind all those that are present.
  auto position = [&](const std::string& member) {
    return std::find(members.begin(), members.end(), member) - members.begin();
  };
  EXPECT_LT(position("[CLIENT_FINDING_SERVER]"), position("[CLIENT_CONNECTING]"));
  EXPECT_LT(position("[CLIENT_CONNECTING]"), position("[CLIENT_HANDSHAKED]"));
  // The two comparisons above would also hold if the hand-shake line were missing, because its
  // position would then be the size. This one rules that out, and through the chain it proves all
  // three events present. The cast avoids comparing the signed iterator difference with an
  // unsigned size.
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
  // rfind picks the last command-line decision, and the correction must stand after it. If no such
  // decision were logged, rfind would give npos, the largest value, and the check would fail
  // instead of passing by accident.
  EXPECT_GT(crash_report_line, log.rfind("Config command-line/")) << "the correction's line comes last";
  ASSERT_NE(log.rfind("overridden by build-constants/headless to True"), std::string::npos);
  EXPECT_GT(crash_report_line, log.rfind("overridden by build-constants/headless to True"));
  for (const std::string& text : {child.out(), child.err(), log}) {
    EXPECT_EQ(text.find(o.password), std::string::npos) << "password leaked";
    EXPECT_EQ(text.find(o.client_key), std::string::npos) << "client key leaked";
  }
  service.stop();
}

// Padded Base64, used to work out how a user:password pair looks inside a Basic authentication
// header. Each three bytes become four characters, and a rest of one or two bytes is filled up
// with '='. "Man" gives "TWFu", "Ma" gives "TWE=", "M" gives "TQ==", and an empty text gives an
// empty one.
std::string base64(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around to a huge number for texts of
  // fewer than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    // The casts matter where char is signed: a byte from 0x80 up would otherwise be sign-extended
    // and overwrite the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    // Takes the 24 bits six at a time from the top. "Man" is 0x4D616E, which splits into 19, 22, 5
    // and 46, the places of T, W, F and u in the alphabet.
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // One or two bytes are left. They are put at the top of the 24 bits with zeros below, so the
  // same shifts apply as for a full group.
  if (i < text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    // With two bytes left, the third character carries the last four bits of the second byte; with
    // one byte left there is nothing to carry and it is padding. The fourth is padding in both
    // cases.
    out += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Every secret of a run, given in the configuration file and again on the command line (the
// proxy's too, through a real proxy that demands it), stays out of standard output, standard
// error and the log, in clear and as the Basic authentication text, from the first configuration
// line to the closing line.
TEST(DevelopmentService, SecretsShowNowhereOnTheWholeRoad) {
  const std::string proxy_password = "proxy-cli-secret";
  test::TinyProxy proxy(test::TinyProxy::Options{"proxy-user", proxy_password});
  // Asked before the service and the child are started, so a machine without a usable proxy leaves
  // the test at once.
  if (!proxy.skip_reason().empty()) GTEST_SKIP() << proxy.skip_reason();
  dev_service::DevService service;
  service.start();
  const auto& o = service.options();
  Sandbox box;
  const std::string port = std::to_string(proxy.port());
  // The file's passwords differ from those on the command line. A leak of an overridden value can
  // therefore be told from a leak of the value in use, and the log shows which layer won.
  const fs::path conf = write(box.dir.path() / "secrets.conf",
                              "[korvalith]\nemail = " + o.email +
                                  "\npassword = file-password-secret\n"
                                  "proxy = type=http, host=127.0.0.1, port=" +
                                  port + ", username=proxy-user, password=proxy-file-secret\n");
  ChildProcess child(
      test::korvalith_program(),
      box.options({"--headless", "--shutdown-on-sigint", box.settings_arg(), "--settings-dir-create",
                   "--config-file=" + conf.string(), "--cacert-file=" + service.ca_file().string(),
                   "--email=" + o.email, "--password=" + o.password, "--proxy-http", "--proxy-host=127.0.0.1",
                   "--proxy-port=" + port, "--proxy-username=proxy-user",
                   "--proxy-password=" + proxy_password, "--log-all"},
                  service.base_url()));
  ASSERT_TRUE(child.wait_for_output("Authenticated.", 30)) << child.out() << child.err();
  EXPECT_TRUE(service.wait_for_handshakes(1, std::chrono::seconds(10)));
  child.send_signal(SIGINT);
  ASSERT_EQ(child.wait(20), 0) << child.out();
  EXPECT_TRUE(is_closing_line(test::ui_lines(child.out()).back())) << child.out();
  // The proxy demands its password, so a hand-shake through it means the password was used.
  EXPECT_NE(child.out().find(" using http proxy.\n"), std::string::npos) << child.out();

  const std::string log = read(box.log_file());
  // The decisions are there, masked on both sides of the override.
  const std::string file_layer = "Config " + conf.string() + "/";
  // The account password is masked with one asterisk per character: twenty for
  // "file-password-secret", and as many as o.password has on the other side. A mask of fixed
  // length would fail here.
  EXPECT_NE(
      log.find(file_layer + "password value ******************** overridden by command-line/password to " +
               std::string(o.password.size(), '*')),
      std::string::npos)
      << log;
  // Inside a proxy value the user name stays readable and the password is '***' whatever its
  // length, unlike the mask of the account password above.
  EXPECT_NE(log.find(file_layer + "proxy value Proxy(type='http', host='127.0.0.1', port='" + port +
                     "', auth=('proxy-user', '***'))"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("overridden by command-line/proxy to Proxy(type='http', host='127.0.0.1', port='" +
                     port + "', auth=('proxy-user', '***'))"),
            std::string::npos)
      << log;

  // The Base64 pairs need entries of their own: a search for the clear passwords would not find
  // them in encoded text. Overridden values are listed too, since the program reads them even
  // though it does not use them.
  const std::vector<std::string> secrets = {o.password,
                                            "file-password-secret",
                                            proxy_password,
                                            "proxy-file-secret",
                                            o.client_key,
                                            base64(o.email + ":" + o.password),
                                            base64("proxy-user:" + proxy_password)};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(child.out().find(secret), std::string::npos) << "on standard output: " << secret;
    EXPECT_EQ(child.err().find(secret), std::string::npos) << "on standard error: " << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << "in the log: " << secret;
  }
  service.stop();
}

}  // namespace
}  // namespace korvalith
