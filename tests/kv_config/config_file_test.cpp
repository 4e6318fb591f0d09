// Reading configuration files and copying the sample configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "korvalith/app/resources.hpp"
#include "korvalith/kv_config/config_file.hpp"
#include "support/child_process.hpp"

namespace korvalith::kv_config {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using world::RuntimeConfig;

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

TEST(ConfigFile, EveryKindOfFieldIsRead) {
  TempDir dir;
  auto file = write(dir.path() / "k.conf",
                    "; comment\n"
                    "# another\n"
                    "[korvalith]\n"
                    "base_dir = /srv/korvalith\n"
                    "headless = yes\n"
                    "ssl_verify = 0\n"
                    "startup_mutex = False\n"
                    "web_interface_port = 9000\n"
                    "web_interface_listen =\n"
                    "email = a@b.c\n"
                    "client_key = ck\n"
                    "proxy = type=socks5, host=p.example, port=1080, username=u, password=pw\n"
                    "service_discovery_params = site=main, floor = 2\n"
                    "win32_print_retry = delay=5, count=2\n"
                    "override_server_address = localhost:4000\n"
                    "http_engine = pycurl\n");
  RuntimeConfig expected;
  expected.base_dir = "/srv/korvalith";
  expected.headless = true;
  expected.ssl_verify = false;
  expected.startup_mutex = false;
  expected.web_interface_port = 9000;
  expected.web_interface_listen = "";
  expected.email = "a@b.c";
  expected.client_key = "ck";
  expected.proxy = world::ProxyOrFalse{
      world::Proxy{"socks5", "p.example", "1080", std::make_pair(std::string("u"), std::string("pw"))}};
  expected.service_discovery_params = world::TextMap{{"site", "main"}, {"floor", "2"}};
  expected.win32_print_retry = world::IntMap{{"delay", 5}, {"count", 2}};
  expected.override_server_address = world::OverrideServerAddress{"localhost", 4000};
  expected.http_engine = "pycurl";
  EXPECT_EQ(get_runtime_config_from_file(file.string()), expected);
}

TEST(ConfigFile, ProxyFalseMeansNoProxy) {
  TempDir dir;
  auto file = write(dir.path() / "k.conf", "[korvalith]\nproxy = false\n");
  EXPECT_EQ(get_runtime_config_from_file(file.string()).proxy, world::ProxyOrFalse{false});
}

TEST(ConfigFile, SampleConfigurationIsAValidFileWithNothingSet) {
  const fs::path sample = fs::path(KORVALITH_SOURCE_DIR) / "resources" / app::SAMPLE_CONFIG_NAME;
  EXPECT_EQ(get_runtime_config_from_file(sample.string()), RuntimeConfig{});
  EXPECT_EQ(read(sample), std::string(app::sample_config_text()))
      << "the built-in sample must equal the shipped file";
}

TEST(ConfigFile, BadFilesNameFileLineAndKey) {
  struct Case {
    const char* name;
    std::string text;
    CfgErr err;
    std::string message;  // {file} is the file's path
  };
  const std::vector<Case> cases = {
      {"unknown key", "[korvalith]\nheadless = true\n\nno_such_key = 1\n", CfgErr::UNKNOWN_KEY,
       "Config file '{file}' line 4, key 'no_such_key': unknown key"},
      {"repeated key", "[korvalith]\nemail = a@b.c\n; again\nemail = c@d.e\n", CfgErr::REPEATED_KEY,
       "Config file '{file}' line 4, key 'email': given again (first on line 2)"},
      {"bad boolean", "[korvalith]\nheadless = perhaps\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'headless': 'perhaps' is not a boolean (true/false, yes/no, 1/0)"},
      {"bad integer", "[korvalith]\n\nweb_interface_port = 80a\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 3, key 'web_interface_port': '80a' is not an integer"},
      {"bad mapping", "[korvalith]\nservice_discovery_params = site\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'service_discovery_params': expected a list of key=value items "
       "separated by "
       "commas"},
      {"bad proxy type", "[korvalith]\nproxy = type=ftp, host=h, port=1\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'proxy': proxy type must be http, socks4 or socks5; expected false, "
       "or "
       "type=<http|socks4|socks5>, host=<host>, port=<port> with optional username=<user>, "
       "password=<password>"},
      {"key outside the section", "headless = true\n[korvalith]\n", CfgErr::UNKNOWN_SECTION,
       "Config file '{file}' line 1, key 'headless': keys must stand in the section [korvalith]"},
      {"other section", "[korvalith]\n[other]\nheadless = true\n", CfgErr::UNKNOWN_SECTION,
       "Config file '{file}' line 3, key 'headless': unknown section [other]; keys must stand in the section "
       "[korvalith]"},
      {"syntax error", "[korvalith]\nheadless = true\nthis line is no pair\n", CfgErr::SYNTAX_ERROR,
       "Config file '{file}' line 3: not a section header, key = value pair or comment"},
      // The command line's own rules for the same settings.
      {"computer name", "[korvalith]\ncomputer = bad name!\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'computer': 'bad name!' is not a valid computer name; computer "
       "names can "
       "only contain ASCII letters, numbers and '.' and '-'"},
      {"port above its range", "[korvalith]\nweb_interface_port = 70000\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'web_interface_port': '70000' is greater than 65535"},
      {"port below its range", "[korvalith]\nweb_interface_port = 0\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'web_interface_port': '0' is less than 1"},
      {"redirects above their range", "[korvalith]\nmax_http_redirects = 999\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'max_http_redirects': '999' is greater than 30"},
      {"computer id below one", "[korvalith]\ncomputer_id = -3\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'computer_id': '-3' is less than 1"},
      {"print retry delay", "[korvalith]\nwin32_print_retry = delay=60, count=1\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'win32_print_retry': entry 'delay': '60' is greater than 59"},
      {"error 3012 retry count", "[korvalith]\nwin32_error_3012_retry = delay=5, count=11\n",
       CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'win32_error_3012_retry': entry 'count': '11' is greater than 10"},
      {"discovery key the program sends", "[korvalith]\nservice_discovery_params = site=a, Version=3\n",
       CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'service_discovery_params': 'Version' is not a allowed key"},
      {"server address without a port", "[korvalith]\noverride_server_address = example.test:\n",
       CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'override_server_address': 'example.test:' port is not a integer"},
      {"server address with two colons", "[korvalith]\noverride_server_address = a:1:2\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'override_server_address': 'a:1:2' should be in format "
       "'<host>:<port>'"},
      // Keys that could never take effect.
      {"the file's own location", "[korvalith]\nconfig_file = /etc/other.conf\n", CfgErr::UNKNOWN_KEY,
       "Config file '{file}' line 2, key 'config_file': unknown key"},
      {"the default-location flag", "[korvalith]\nconfig_file_using_default = false\n", CfgErr::UNKNOWN_KEY,
       "Config file '{file}' line 2, key 'config_file_using_default': unknown key"},
      // Texts are checked at the door.
      {"not UTF-8", "[korvalith]\nemail = m\xfcller@example.test\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'email': not valid UTF-8"},
      {"inline comment", "[korvalith]\nheadless = true ; on servers\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'headless': a ';' or '#' after a blank starts a comment, and a "
       "comment must "
       "stand on a line of its own"},
      {"comment where the value should be", "[korvalith]\npassword = #secret\n", CfgErr::BAD_VALUE,
       "Config file '{file}' line 2, key 'password': a ';' or '#' after a blank starts a comment, and a "
       "comment must "
       "stand on a line of its own"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto file = write(dir.path() / "bad.conf", c.text);
    std::string expected = c.message;
    expected.replace(expected.find("{file}"), 6, file.string());
    try {
      get_runtime_config_from_file(file.string());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const BadConfigError& error) {
      EXPECT_EQ(error.cfg_err, c.err) << c.name;
      EXPECT_EQ(std::string(error.what()), expected) << c.name;
    }
  }
}

// A fixed line buffer once cut long lines in two: the tail was read as a line of its own, so a
// tail that began with '#' vanished and another one was blamed on the wrong line.
TEST(ConfigFile, LongLinesAreReadWhole) {
  TempDir dir;
  const std::string key = std::string(150, 'k') + "#;=:" + std::string(52, 'y');  // 206 characters
  const std::string huge(100000, 'h');
  auto file = write(dir.path() / "long.conf", "; " + std::string(500, '-') +
                                                  "\r\n[korvalith]\r\nclient_key = " + key +
                                                  "\r\nclient_key_is_long = no\n");
  try {
    get_runtime_config_from_file(file.string());
    ADD_FAILURE() << "an unknown key after the long line was accepted";
  } catch (const BadConfigError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Config file '" + file.string() + "' line 4, key 'client_key_is_long': unknown key");
  }
  write(file, "[korvalith]\r\nclient_key = " + key + "\r\npassword=" + huge + "\n");
  RuntimeConfig layer = get_runtime_config_from_file(file.string());
  EXPECT_EQ(layer.client_key, key);
  EXPECT_EQ(layer.password, huge);

  for (const std::string& tail : {std::string(" #tail"), std::string("    ; tail")}) {
    write(file, "[korvalith]\n\nclient_key = " + std::string(186, 'k') + tail + "\n");
    try {
      get_runtime_config_from_file(file.string());
      ADD_FAILURE() << "a comment after a long value was accepted";
    } catch (const BadConfigError& error) {
      EXPECT_EQ(error.cfg_err, CfgErr::BAD_VALUE);
      EXPECT_EQ(std::string(error.what())
                    .rfind("Config file '" + file.string() + "' line 3, key 'client_key': ", 0),
                0u)
          << error.what();
    }
  }
}

TEST(ConfigFile, ValuesAtTheEdgesOfTheCommandLineRules) {
  TempDir dir;
  auto file = write(dir.path() / "edges.conf",
                    "[korvalith]\n"
                    "computer =\n"
                    "computer_id = 1\n"
                    "web_interface_port = 65535\n"
                    "max_http_redirects = 0\n"
                    "win32_error_3012_retry = delay=0, count=5\n"
                    "win32_print_retry = delay=2, count=0\n"
                    "override_server_address = :4000\n"
                    "password = pa#ss;word\n");
  RuntimeConfig expected;
  expected.computer = "";
  expected.computer_id = 1;
  expected.web_interface_port = 65535;
  expected.max_http_redirects = 0;
  // A retry with a zero is no retry, as on the command line.
  expected.win32_print_retry = world::IntMap{{"delay", 2}, {"count", 0}};
  expected.override_server_address = world::OverrideServerAddress{"", 4000};
  expected.password = "pa#ss;word";
  EXPECT_EQ(get_runtime_config_from_file(file.string()), expected);
}

TEST(ConfigFile, MissingFileAndFolder) {
  TempDir dir;
  try {
    get_runtime_config_from_file((dir.path() / "none.conf").string());
    ADD_FAILURE();
  } catch (const BadConfigError& error) {
    EXPECT_EQ(error.cfg_err, CfgErr::DOES_NOT_EXIST);
    EXPECT_EQ(std::string(error.what()),
              "Config file '" + (dir.path() / "none.conf").string() + "' does not exist");
  }
  try {
    get_runtime_config_from_file(dir.path().string());
    ADD_FAILURE();
  } catch (const BadConfigError& error) {
    EXPECT_EQ(error.cfg_err, CfgErr::NOT_A_FILE);
  }
}

TEST(CopyDefaultConfig, CopiesOnlyWhereNoChangedFileIsInTheWay) {
  TempDir dir;
  const std::string sample = "[korvalith]\n; sample v2\n";
  const std::string old_sample_text = "[korvalith]\n; sample v1\n";
  const std::string old_md5 = [&] {
    auto f = write(dir.path() / "old.conf", old_sample_text);
    return file_md5(f);
  }();
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // content already at the default location
    std::vector<std::string> md5sums;
    bool copied;
    std::string content_after;
  };
  const std::vector<Case> cases = {
      {"nothing there", std::nullopt, {}, true, sample},
      {"the current sample already", sample, {}, false, sample},
      {"user's own file",
       "[korvalith]\nheadless = true\n",
       {old_md5},
       false,
       "[korvalith]\nheadless = true\n"},
      {"unchanged earlier sample", old_sample_text, {old_md5}, true, sample},
      {"earlier sample but no checksums known", old_sample_text, {}, false, old_sample_text},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path target = dir.path() / ("home" + std::to_string(n++)) / ".korvalith" / "korvalith.conf";
    if (c.existing) {
      fs::create_directories(target.parent_path());
      write(target, *c.existing);
    }
    auto [copied, message] = copy_default_config(target.string(), sample, c.md5sums);
    EXPECT_EQ(copied, c.copied) << c.name << ": " << message;
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(read(target), c.content_after) << c.name;
    if (c.copied) {
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << c.name << ": the copy may come to hold secrets";
    }
  }
  auto [copied, message] = copy_default_config(std::nullopt, sample, {});
  EXPECT_FALSE(copied);
  const fs::path fresh = dir.path() / "fresh-home" / ".korvalith" / "korvalith.conf";
  auto [copied_fresh, message_fresh] = copy_default_config(fresh.string(), sample, {});
  EXPECT_TRUE(copied_fresh) << message_fresh;
  EXPECT_EQ(fs::status(fresh.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "the default settings folder is made private";
}

TEST(CopyDefaultConfig, AFailedCopyIsReportedNotThrown) {
  TempDir dir;
  const std::string sample = "[korvalith]\n";
  write(dir.path() / "file", "x");  // a file where the folder should be
  auto [copied, message] = copy_default_config((dir.path() / "file" / "k.conf").string(), sample, {});
  EXPECT_FALSE(copied);
  EXPECT_NE(message.find("Could not copy"), std::string::npos) << message;
}

}  // namespace
}  // namespace korvalith::kv_config
