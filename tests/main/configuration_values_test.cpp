// Configuration values where the user meets them: `--check` of a file holding what the command
// line refuses, a long client key and a discovery parameter that reach the development service
// from the file, and a host name that is not UTF-8 still giving a stored world.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "dev_service/dev_service.hpp"
#include "korvalith/world/world_store.hpp"
#include "main/program_helpers.hpp"
#include "support/child_process.hpp"

namespace korvalith {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using namespace test;

TEST(ConfigCheck, FileValuesMeetTheCommandLineRules) {
  Sandbox box;
  struct Case {
    const char* name;
    std::string text;
    std::string out;  // "{file}" stands for the file's path
    int status;
  };
  const std::string long_key(300, 'k');
  const std::vector<Case> cases = {
      {"bad computer name", "[korvalith]\ncomputer = bad name!\n",
       "Config file '{file}' line 2, key 'computer': 'bad name!' is not a valid computer name; computer "
       "names can "
       "only contain ASCII letters, numbers and '.' and '-'",
       3},
      {"port out of range", "[korvalith]\n\nweb_interface_port = 70000\n",
       "Config file '{file}' line 3, key 'web_interface_port': '70000' is greater than 65535", 3},
      {"too many redirects", "[korvalith]\nmax_http_redirects = 999\n",
       "Config file '{file}' line 2, key 'max_http_redirects': '999' is greater than 30", 3},
      {"negative computer id", "[korvalith]\ncomputer_id = -3\n",
       "Config file '{file}' line 2, key 'computer_id': '-3' is less than 1", 3},
      {"server address without a port", "[korvalith]\noverride_server_address = example.test:\n",
       "Config file '{file}' line 2, key 'override_server_address': 'example.test:' port is not a integer",
       3},
      {"configuration file named in itself", "[korvalith]\nconfig_file = /etc/other.conf\n",
       "Config file '{file}' line 2, key 'config_file': unknown key", 3},
      {"comment after a long value", "[korvalith]\nclient_key = " + std::string(186, 'k') + " #tail\n",
       "Config file '{file}' line 2, key 'client_key': a ';' or '#' after a blank starts a comment, and a "
       "comment "
       "must stand on a line of its own",
       3},
      {"long line then an error on the next", "[korvalith]\nclient_key = " + long_key + "\nheadles = true\n",
       "Config file '{file}' line 3, key 'headles': unknown key", 3},
      {"long line alone", "[korvalith]\nclient_key = " + long_key + "\n", "Config OK :)", 0},
  };
  for (const Case& c : cases) {
    const fs::path file = write(box.dir.path() / "check.conf", c.text);
    std::string expected = c.out;
    if (auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, file.string());
    auto result =
        run_program(korvalith_program(), box.options({"--config-file=" + file.string(), "--check"}));
    EXPECT_EQ(result.out, expected + "\n") << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
  }
}

// The command line once always gave an empty discovery mapping, so the file's never took effect;
// and a client key longer than the reader's line buffer was cut, so the hand-shake failed.
TEST(DevelopmentService, FileValuesReachTheServiceWhole) {
  dev_service::Options options;
  options.client_key = "key-" + std::string(240, 'x') + "-end";
  dev_service::DevService service(options);
  service.start();
  Sandbox box;
  const fs::path conf = write(box.dir.path() / "korvalith.conf",
                              "[korvalith]\n"
                              "client_key = " +
                                  options.client_key +
                                  "\n"
                                  "service_discovery_params = site=from-file\n");
  ChildProcess child(
      korvalith_program(),
      box.options({"--headless", "--shutdown-on-sigint", box.settings_arg(), "--settings-dir-create",
                   "--config-file=" + conf.string(), "--cacert-file=" + service.ca_file().string()},
                  service.base_url()));
  ASSERT_TRUE(child.wait_for_output("Authenticated.", 30)) << child.out() << child.err();
  child.send_signal(SIGINT);
  ASSERT_EQ(child.wait(20), 0) << child.out();

  bool discovered = false;
  for (const auto& request : service.http_requests()) {
    if (request.path != "/client/discover") continue;
    discovered = true;
    EXPECT_NE(request.query.find("site=from-file"), std::string::npos) << request.query;
  }
  EXPECT_TRUE(discovered);
  service.stop();
}

constexpr const char* HOSTNAME_HELPER_ENV = "KORVALITH_HOSTNAME_HELPER";

// The helper side: in a UTS namespace of its own (made by unshare), takes the host name given in
// the environment and becomes the korvalith program with the arguments after "--".
TEST(HostnameHelper, Run) {
  const char* name = std::getenv(HOSTNAME_HELPER_ENV);
  if (!name) GTEST_SKIP() << "runs only as a helper process";
  if (::sethostname(name, std::strlen(name)) != 0) {
    std::perror("sethostname");
    std::_Exit(125);
  }
  std::vector<std::string> args = {korvalith_program().string()};
  std::istringstream lines(std::getenv("KORVALITH_HOSTNAME_HELPER_ARGS"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::unsetenv(HOSTNAME_HELPER_ENV);
  ::execv(argv[0], argv.data());
  std::_Exit(126);
}

// A host name that is not UTF-8 once became a computer name that could not be stored, so such a
// run stored nothing at all; and the authenticate message that carries it could not be framed.
TEST(SystemTexts, HostNameThatIsNotUtf8StillGivesAStoredWorldAndAHandShake) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a host name of its own";
  dev_service::Options service_options;
  service_options.client_key = "test-key";
  dev_service::DevService service(service_options);
  service.start();
  Sandbox box;
  std::string args;
  for (const std::string& arg : running_args(box, {"--cacert-file=" + service.ca_file().string()}))
    args += arg + "\n";
  ChildProcess::Options o =
      box.options({"--uts", fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=HostnameHelper.Run"},
                  service.base_url());
  o.env[HOSTNAME_HELPER_ENV] = "pc-m\xfcller";
  o.env["KORVALITH_HOSTNAME_HELPER_ARGS"] = args;
  ChildProcess child("/usr/bin/unshare", o);
  if (!child.wait_for_output("[APP_INFO]", 20)) {
    auto status = child.wait(5);
    if (status == 125 || status == 1) GTEST_SKIP() << "no host name of its own here: " << child.err();
    FAIL() << child.out() << child.err();
  }
  ASSERT_TRUE(child.wait_for_output("Authenticated.", 30)) << child.out() << child.err();
  child.send_signal(SIGINT);
  ASSERT_EQ(child.wait(20), 0) << child.out();

  world::World stored;
  world::WorldStore(box.settings / "world.db").load(stored);
  EXPECT_EQ(stored.configuration.computer.name, "pc-m\xef\xbf\xbdller");
  EXPECT_EQ(stored.configuration.account->client_key(), "test-key");
  service.stop();
}

}  // namespace
}  // namespace korvalith
