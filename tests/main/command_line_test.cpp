// The command line as users type it: the help screen, the rejected command lines with their
// exact messages and exit codes, and the values the accepted ones give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "korvalith/build/constants.hpp"
#include "korvalith/main/command_line.hpp"
#include "korvalith/main/command_line_errors.hpp"
#include "support/child_process.hpp"

namespace korvalith::main {
namespace {

using test::ChildProcess;
using test::TempDir;
using world::RuntimeConfig;

std::string fixture(const std::string& note) {
  std::ifstream in(std::string(KORVALITH_SOURCE_DIR) + "/tests/main/fixtures/help_screen.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  auto replace = [&s](const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
  };
  replace("{version}", build::version);
  replace("{edition}", build::edition);
  replace("{note}", note);
  return s;
}

// Runs get_runtime_config with standard output captured.
struct Captured {
  std::string out;
  std::optional<int> exit_status;
};
Captured capture_run(const std::optional<std::string>& location, const std::vector<std::string>& args) {
  std::stringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  Captured result;
  try {
    get_runtime_config(location, args);
  } catch (const ExitRequested& request) {
    result.exit_status = request.status;
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);
  result.out = out.str();
  return result;
}

ChildProcess::Options program_options(const TempDir& dir, std::vector<std::string> args) {
  ChildProcess::Options options;
  options.args = std::move(args);
  options.cwd = dir.path();
  options.env["HOME"] = dir.path().string();
  options.unset_env = {"PRINT_CLIENT_EMAIL", "PRINT_CLIENT_PASSWORD"};
  return options;
}

TEST(HelpScreen, ProgramPrintsTheUsageTextAndEndsWithStatusZero) {
  TempDir home;
  for (const char* flag : {"--help", "-h"}) {
    auto result = test::run_program(test::korvalith_program(), program_options(home, {flag}));
    EXPECT_EQ(result.status, 0) << flag;
    EXPECT_EQ(
        result.out,
        fixture("Default value is " + (home.path() / ".korvalith/korvalith.conf").string() + ". ") + "\n")
        << flag;
  }
}

TEST(HelpScreen, DefaultLocationNoteIsShellQuoted) {
  struct Case {
    std::optional<std::string> location;
    std::string note;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"/home/u/.korvalith/korvalith.conf", "Default value is /home/u/.korvalith/korvalith.conf. "},
      {"/a_b/c@d%e+f=g:h,i.j/k-l", "Default value is /a_b/c@d%e+f=g:h,i.j/k-l. "},
      {"/home/my user/k.conf", "Default value is '/home/my user/k.conf'. "},
      {"C:\\Users\\me\\k.conf", "Default value is 'C:\\Users\\me\\k.conf'. "},
      {"/home/o'neil/k.conf", "Default value is '/home/o'\"'\"'neil/k.conf'. "},
  };
  for (const Case& c : cases) {
    Captured result = capture_run(c.location, {"--help"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, fixture(c.note) + "\n") << c.location.value_or("(none)");
  }
}

TEST(VersionRequest, PrintsTheVersionTextAndEndsWithStatusZero) {
  TempDir home;
  for (const char* flag : {"--version", "-v"}) {
    auto result = test::run_program(test::korvalith_program(), program_options(home, {flag}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "v" + build::version + " " + build::edition + " edition\n");
  }
}

TEST(RejectedCommandLine, PrintsOneMessageAndEndsWithBadCommandLineArguments) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;  // "{usage}" stands for the public usage text
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, {}, "{usage}"},
      {{"--help", "--headless"}, {}, "{usage}"},
      {{"--email=a@b.c"}, {}, "{usage}"},
      {{"--email=a@b.c", "--password=x", "--client-key=k"}, {}, "{usage}"},
      {{"--check"}, {}, "{usage}"},
      {{"--web-interface", "--web-interface-port=0"},
       {},
       "Error with commandline argument '--web-interface-port', '0' is less than 1."},
      {{"--web-interface", "--web-interface-port=65536"},
       {},
       "Error with commandline argument '--web-interface-port', '65536' is greater than 65535."},
      {{"--max-http-redirects=31"},
       {},
       "Error with commandline argument '--max-http-redirects', '31' is greater than 30."},
      {{"--max-http-redirects=-1"},
       {},
       "Error with commandline argument '--max-http-redirects', '-1' is less than 0."},
      {{"--computer-id=abc"}, {}, "Error with commandline argument '--computer-id', 'abc' not a integer."},
      {{"--computer-id=1.5"}, {}, "Error with commandline argument '--computer-id', '1.5' not a integer."},
      {{"--computer-id="}, {}, "Error with commandline argument '--computer-id', '' not a integer."},
      {{"--computer-id=0"}, {}, "Error with commandline argument '--computer-id', '0' is less than 1."},
      {{"--win32-print-retry-count=1", "--win32-print-retry-delay=60"},
       {},
       "Error with commandline argument '--win32-print-retry-delay', '60' is greater than 59."},
      {{"--win32-print-retry-count=11", "--win32-print-retry-delay=5"},
       {},
       "Error with commandline argument '--win32-print-retry-count', '11' is greater than 10."},
      {{"--win32-error-3012-retry-delay=301", "--win32-error-3012-retry-count=1"},
       {},
       "Error with commandline argument '--win32-error-3012-retry-delay', '301' is greater than 300."},
      {{"--computer-name=bad_name"},
       {},
       "Computer name 'bad_name' is not valid. Computer names can only contain ASCII letters, numbers and "
       "'.' and '-'."},
      {{"--computer-name-regkey=HKLM\\Software\\Name"},
       {},
       "--computer-name-regkey is only supported on windows"},
      {{"--computer-name-regkey="}, {}, "--computer-name-regkey is only supported on windows"},
      {{"--use-enviroment-variables"},
       {},
       "Error with commandline argument '--use-enviroment-varibales', enviroment variable "
       "'PRINT_CLIENT_EMAIL' not set."},
      {{"--use-enviroment-variables"},
       {{"PRINT_CLIENT_EMAIL", "a@b.c"}},
       "Error with commandline argument '--use-enviroment-varibales', enviroment variable "
       "'PRINT_CLIENT_PASSWORD' not set."},
      {{"--service-discovery-param=Version=3"},
       {},
       "Error with commandline argument '--service-discovery-param', 'Version=3' 'Version' is not a allowed "
       "key."},
      {{"--service-discovery-param=ok=1", "--service-discovery-param=INSTANCE_ID=x"},
       {},
       "Error with commandline argument '--service-discovery-param', 'INSTANCE_ID=x' 'INSTANCE_ID' is not a "
       "allowed key."},
      {{"--service-discovery-param=novalue"},
       {},
       "Error with commandline argument '--service-discovery-param', 'novalue' is not of the form "
       "key=value."},
      {{"--http-library=curl"}, {}, "HTTP library 'curl' is not a permitted values"},
      {{"--http-library="}, {}, "HTTP library '' is not a permitted values"},
      {{"--email=m\xfcller@example.test", "--password=pw"},
       {},
       "Error with commandline argument '--email', is not valid UTF-8."},
      {{"--client-key=\xc0\xaf"}, {}, "Error with commandline argument '--client-key', is not valid UTF-8."},
      {{"--service-discovery-param=site=\xff"},
       {},
       "Error with commandline argument '--service-discovery-param', is not valid UTF-8."},
      {{"--computer-name=pc-\xe9"},
       {},
       "Error with commandline argument '--computer-name', is not valid UTF-8."},
      {{"--use-enviroment-variables"},
       {{"PRINT_CLIENT_EMAIL", "a@b.c"}, {"PRINT_CLIENT_PASSWORD", "pa\xdfword"}},
       "Error with commandline argument '--use-enviroment-varibales', enviroment variable "
       "'PRINT_CLIENT_PASSWORD' is "
       "not valid UTF-8."},
      {{"--settings-dir=relative/folder"},
       {},
       "Settings dir \"relative/folder\" is not a absolute path, please use a fully qualified path. "},
  };
  TempDir home;
  const std::string usage =
      fixture("Default value is " + (home.path() / ".korvalith/korvalith.conf").string() + ". ");
  for (const Case& c : cases) {
    auto options = program_options(home, c.args);
    for (const auto& [k, v] : c.env) options.env[k] = v;
    auto result = test::run_program(test::korvalith_program(), options);
    std::string expected = c.message == "{usage}" ? usage : c.message;
    EXPECT_EQ(result.status, 2) << c.args[0];
    EXPECT_EQ(result.out, expected + "\n") << c.args[0];
  }
}

TEST(RejectedCommandLine, DevelopmentOptionsAreCheckedOnlyInDevelopmentBuilds) {
  struct Case {
    std::string arg;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"--override-server-address=a:1:2",
       "Error with commandline argument '--override-server-address', 'a:1:2' should be in format "
       "'<host>:<port>'."},
      {"--override-server-address=localhost",
       "Error with commandline argument '--override-server-address', 'localhost' should be in format "
       "'<host>:<port>'."},
      {"--override-server-address=[::1]:80",
       "Error with commandline argument '--override-server-address', '[::1]:80' should be in format "
       "'<host>:<port>'."},
      {"--override-server-address=localhost:http",
       "Error with commandline argument '--override-server-address', 'localhost:http' port is not a "
       "integer."},
      {"--override-server-address=localhost:99999999999999999999",
       "Error with commandline argument '--override-server-address', 'localhost:99999999999999999999' port "
       "is not a "
       "integer."},
  };
  for (const Case& c : cases) {
    if (build::develop) {
      try {
        get_runtime_config(std::nullopt, {c.arg});
        ADD_FAILURE() << c.arg << " accepted";
      } catch (const InvalidCommandLineArg& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    } else {
      auto [layer, check] = get_runtime_config(std::nullopt, {c.arg});
      EXPECT_EQ(layer.override_server_address, std::nullopt);
    }
  }
}

// The layer an empty command line gives with this launcher location: nothing else is set, so
// every value of the configuration file stands.
RuntimeConfig baseline(const std::optional<std::string>& location) {
  RuntimeConfig c;
  if (location) {
    c.config_file_using_default = world::FalseOrText{*location};
    if (!location->empty()) c.config_file = *location;
  }
  return c;
}

TEST(AcceptedCommandLine, EveryFieldTakesItsRule) {
  const std::string location = "/home/u/.korvalith/korvalith.conf";
  struct Case {
    std::vector<std::string> args;
    std::function<void(RuntimeConfig&)> expect;
    bool check = false;
  };
  const std::vector<Case> cases = {
      {{}, [](RuntimeConfig&) {}},
      {{"--settings-dir=/srv/k", "--settings-dir-create"},
       [](RuntimeConfig& c) {
         c.base_dir = "/srv/k";
         c.base_dir_create = true;
       }},
      {{"--scales-enabled=no", "--send-crash-report=garbage", "--retain-printjobs=1"},
       [](RuntimeConfig& c) {
         c.scales_enabled = false;
         c.send_crash_report = true;
         c.retain_printjobs = true;
       }},
      {{"--headless", "--disable-systray", "--high-dpi-gui", "--shutdown-on-sigint",
        "--remove-scales-support"},
       [](RuntimeConfig& c) {
         c.headless = true;
         c.disable_systray = true;
         c.high_dpi_gui = true;
         c.shutdown_on_sigint = true;
         c.remove_scales_support = true;
       }},
      {{"--allow-multiple-instances", "--no-ssl-verify", "--no-windows-system-certs", "--no-ntp-check"},
       [](RuntimeConfig& c) {
         c.startup_mutex = false;
         c.ssl_verify = false;
         c.use_windows_system_certs = false;
         c.ntp_check = false;
       }},
      {{"--email=a@b.c", "--password=pw"},
       [](RuntimeConfig& c) {
         c.email = "a@b.c";
         c.password = "pw";
       }},
      {{"--client-key=ck-1"}, [](RuntimeConfig& c) { c.client_key = "ck-1"; }},
      {{"--proxy-none", "--proxy-host=h", "--proxy-port=1"},
       [](RuntimeConfig& c) { c.proxy = world::ProxyOrFalse{false}; }},
      {{"--proxy-none"}, [](RuntimeConfig& c) { c.proxy = world::ProxyOrFalse{false}; }},
      {{"--proxy-http", "--proxy-host=h", "--proxy-port=abc", "--proxy-username=", "--proxy-password=pw"},
       [](RuntimeConfig& c) {
         c.proxy = world::ProxyOrFalse{world::Proxy{"http", "h", "abc", std::nullopt}};
       }},
      {{"--proxy-socks5", "--proxy-host=h", "--proxy-port=1080", "--proxy-username=u", "--proxy-password=p"},
       [](RuntimeConfig& c) {
         c.proxy = world::ProxyOrFalse{
             world::Proxy{"socks5", "h", "1080", std::make_pair(std::string("u"), std::string("p"))}};
       }},
      {{"--proxy-socks4", "--proxy-host=h", "--proxy-port=1080"},
       [](RuntimeConfig& c) {
         c.proxy = world::ProxyOrFalse{world::Proxy{"socks4", "h", "1080", std::nullopt}};
       }},
      {{"--computer-id= +1 "}, [](RuntimeConfig& c) { c.computer_id = 1; }},
      {{"--computer-id=123456789012"}, [](RuntimeConfig& c) { c.computer_id = 123456789012; }},
      {{"--web-interface", "--web-interface-port=65535",
        "--web-interface-listen=", "--web-interface-shutdown"},
       [](RuntimeConfig& c) {
         c.web_interface = true;
         c.web_interface_port = 65535;
         c.web_interface_listen = "";
         c.web_interface_shutdown = true;
       }},
      {{"--web-interface", "--web-interface-port=1"},
       [](RuntimeConfig& c) {
         c.web_interface = true;
         c.web_interface_port = 1;
       }},
      {{"--max-http-redirects=30"}, [](RuntimeConfig& c) { c.max_http_redirects = 30; }},
      {{"--max-http-redirects=0"}, [](RuntimeConfig& c) { c.max_http_redirects = 0; }},
      {{"--config-file=/x/y.conf"},
       [](RuntimeConfig& c) {
         c.config_file = "/x/y.conf";
         c.config_file_using_default = world::FalseOrText{false};
       }},
      {{"--config-file=/x/y.conf", "--check"},
       [](RuntimeConfig& c) {
         c.config_file = "/x/y.conf";
         c.config_file_using_default = world::FalseOrText{false};
       },
       true},
      {{"--disable-printer-removal", "--log-all"},
       [](RuntimeConfig& c) {
         c.disable_printer_removal = true;
         c.log_all = true;
       }},
      {{"--win32-error-3012-retry-delay=0", "--win32-error-3012-retry-count=5"}, [](RuntimeConfig&) {}},
      {{"--win32-error-3012-retry-delay=300", "--win32-error-3012-retry-count=10"},
       [](RuntimeConfig& c) {
         c.win32_error_3012_retry = world::IntMap{{"delay", 300}, {"count", 10}};
       }},
      {{"--win32-print-retry-count=0", "--win32-print-retry-delay=2"},
       [](RuntimeConfig& c) {
         c.win32_print_retry = world::IntMap{{"delay", 2}, {"count", 0}};
       }},
      {{"--win32-print-retry-count=10", "--win32-print-retry-delay=59"},
       [](RuntimeConfig& c) {
         c.win32_print_retry = world::IntMap{{"delay", 59}, {"count", 10}};
       }},
      {{"--computer-name="}, [](RuntimeConfig& c) { c.computer = ""; }},
      {{"--computer-name=my-pc.local"}, [](RuntimeConfig& c) { c.computer = "my-pc.local"; }},
      {{"--service-discovery-param=a=1", "--service-discovery-param=B=2", "--service-discovery-param=a=3"},
       [](RuntimeConfig& c) {
         c.service_discovery_params = world::TextMap{{"a", "3"}, {"B", "2"}};
       }},
      {{"--cacert-file=ca.pem", "--http-library=pycurl"},
       [](RuntimeConfig& c) {
         c.cacert_file = "ca.pem";
         c.http_engine = "pycurl";
       }},
      {{"--override-server-address=:4000", "--server-protocol-logfile=/tmp/p.log"},
       [](RuntimeConfig& c) {
         if (build::develop) {
           c.override_server_address = world::OverrideServerAddress{"", 4000};
           c.server_protocol_logfile = "/tmp/p.log";
         }
       }},
      {{"--override-server-address="}, [](RuntimeConfig&) {}},
  };
  for (const Case& c : cases) {
    RuntimeConfig expected = baseline(location);
    c.expect(expected);
    auto [layer, check] = get_runtime_config(location, c.args);
    std::string label = c.args.empty() ? "(no arguments)" : c.args[0];
    EXPECT_EQ(layer, expected) << label;
    EXPECT_EQ(check, c.check) << label;
  }
}

TEST(AcceptedCommandLine, LauncherLocationFillsTheConfigFileFields) {
  for (const std::optional<std::string>& location :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"/k.conf"}}) {
    auto [layer, check] = get_runtime_config(location, {});
    EXPECT_EQ(layer, baseline(location)) << location.value_or("(none)");
  }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EnvironmentCredentials, AreReadWithTheOption) {
  struct Case {
    const char* email;
    const char* password;
  };
  for (const Case& c : {Case{"env@b.c", "s3cret"}, Case{"", ""}}) {
    ScopedEnv env({{"PRINT_CLIENT_EMAIL", c.email}, {"PRINT_CLIENT_PASSWORD", c.password}});
    auto [layer, check] = get_runtime_config(std::nullopt, {"--use-enviroment-variables"});
    EXPECT_EQ(layer.email, std::optional<std::string>(c.email));
    EXPECT_EQ(layer.password, std::optional<std::string>(c.password));
  }
  ScopedEnv env({{"PRINT_CLIENT_EMAIL", "env@b.c"}, {"PRINT_CLIENT_PASSWORD", "s3cret"}});
  auto [layer, check] = get_runtime_config(std::nullopt, {});
  EXPECT_FALSE(layer.email) << "the environment is read only with the option";
}

}  // namespace
}  // namespace korvalith::main
