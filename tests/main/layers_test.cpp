// How configuration layers merge, and what the merge tells the log.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "korvalith/kv_config/config_file.hpp"
#include "korvalith/main/command_line.hpp"
#include "korvalith/main/layers.hpp"
#include "korvalith/util/errors.hpp"
#include "support/temp_folder.hpp"

namespace korvalith::main {
namespace {

using world::RuntimeConfig;

RuntimeConfig with(const std::function<void(RuntimeConfig&)>& set) {
  RuntimeConfig c;
  set(c);
  return c;
}

TEST(CombineRuntimeConfigs, MergeTable) {
  const world::Proxy proxy_a{"http", "proxy-a", "3128",
                             std::make_pair(std::string("user"), std::string("hunter2"))};
  const world::Proxy proxy_b{"socks5", "proxy-b", "1080", std::nullopt};
  struct Case {
    const char* name;
    std::vector<Layer> layers;
    std::function<void(RuntimeConfig&)> expected;
    std::vector<std::string> debug;
  };
  const std::vector<Case> cases = {
      {"no layer", {}, [](RuntimeConfig&) {}, {}},
      {"empty layers", {{"a", {}}, {"b", {}}}, [](RuntimeConfig&) {}, {}},
      {"one layer gives a field",
       {{"a", with([](RuntimeConfig& c) { c.log_all = true; })}, {"b", {}}},
       [](RuntimeConfig& c) { c.log_all = true; },
       {"Config a/log_all value True"}},
      {"a later false overrides",
       {{"a", with([](RuntimeConfig& c) { c.headless = true; })},
        {"b", with([](RuntimeConfig& c) { c.headless = false; })}},
       [](RuntimeConfig& c) { c.headless = false; },
       {"Config a/headless value True", "Config a/headless value True overridden by b/headless to False"}},
      {"an equal value still overrides",
       {{"a", with([](RuntimeConfig& c) { c.web_interface_port = 8888; })},
        {"b", {}},
        {"c", with([](RuntimeConfig& c) { c.web_interface_port = 8888; })}},
       [](RuntimeConfig& c) { c.web_interface_port = 8888; },
       {"Config a/web_interface_port value 8888",
        "Config a/web_interface_port value 8888 overridden by c/web_interface_port to 8888"}},
      {"zero and the empty text are values",
       {{"a", with([](RuntimeConfig& c) {
           c.max_http_redirects = 5;
           c.web_interface_listen = "0.0.0.0";
         })},
        {"b", with([](RuntimeConfig& c) {
           c.max_http_redirects = 0;
           c.web_interface_listen = "";
         })}},
       [](RuntimeConfig& c) {
         c.max_http_redirects = 0;
         c.web_interface_listen = "";
       },
       {"Config a/web_interface_listen value 0.0.0.0",
        "Config a/web_interface_listen value 0.0.0.0 overridden by b/web_interface_listen to ",
        "Config a/max_http_redirects value 5",
        "Config a/max_http_redirects value 5 overridden by b/max_http_redirects to 0"}},
      {"secrets are masked on both sides",
       {{"file", with([](RuntimeConfig& c) {
           c.password = "abc";
           c.client_key = "k1";
         })},
        {"command-line", with([](RuntimeConfig& c) {
           c.password = "longer1";
           c.client_key = "";
         })}},
       [](RuntimeConfig& c) {
         c.password = "longer1";
         c.client_key = "";
       },
       {"Config file/password value ***",
        "Config file/password value *** overridden by command-line/password to *******",
        "Config file/client_key value **",
        "Config file/client_key value ** overridden by command-line/client_key to "}},
      {"a secret shows one asterisk per character, not per byte",
       {{"file", with([](RuntimeConfig& c) { c.password = "p\u00e4ssw\u00f6rd"; })},
        {"command-line", with([](RuntimeConfig& c) { c.client_key = "\u20ac\U0001F511"; })}},
       [](RuntimeConfig& c) {
         c.password = "p\u00e4ssw\u00f6rd";
         c.client_key = "\u20ac\U0001F511";
       },
       {"Config file/password value ********", "Config command-line/client_key value **"}},
      {"a proxy shows redacted, false as False",
       {{"a", with([&](RuntimeConfig& c) { c.proxy = world::ProxyOrFalse{proxy_a}; })},
        {"b", with([](RuntimeConfig& c) { c.proxy = world::ProxyOrFalse{false}; })},
        {"c", with([&](RuntimeConfig& c) { c.proxy = world::ProxyOrFalse{proxy_b}; })}},
       [&](RuntimeConfig& c) { c.proxy = world::ProxyOrFalse{proxy_b}; },
       {"Config a/proxy value " + proxy_a.str_redacted(),
        "Config a/proxy value " + proxy_a.str_redacted() + " overridden by b/proxy to False",
        "Config b/proxy value False overridden by c/proxy to " + proxy_b.str_redacted()}},
      {"values a layer gives override the file, empty ones too",
       {{"/etc/k.conf", with([](RuntimeConfig& c) {
           c.service_discovery_params = world::TextMap{{"site", "x"}};
           c.override_server_address = world::OverrideServerAddress{"h", 1};
           c.disable_printer_removal = true;
         })},
        {"command-line", with([](RuntimeConfig& c) {
           c.service_discovery_params = world::TextMap{};
           c.override_server_address = world::OverrideServerAddress{};
           c.disable_printer_removal = false;
         })}},
       [](RuntimeConfig& c) {
         c.service_discovery_params = world::TextMap{};
         c.override_server_address = world::OverrideServerAddress{};
         c.disable_printer_removal = false;
       },
       {"Config /etc/k.conf/disable_printer_removal value True",
        "Config /etc/k.conf/disable_printer_removal value True overridden by "
        "command-line/disable_printer_removal to False",
        "Config /etc/k.conf/service_discovery_params value {'site': 'x'}",
        "Config /etc/k.conf/service_discovery_params value {'site': 'x'} overridden by "
        "command-line/service_discovery_params to {}",
        "Config /etc/k.conf/override_server_address value (h, 1)",
        "Config /etc/k.conf/override_server_address value (h, 1) overridden by "
        "command-line/override_server_address to (None, None)"}},
      {"an unnamed layer shows as None",
       {{std::nullopt, with([](RuntimeConfig& c) { c.ntp_check = false; })}},
       [](RuntimeConfig& c) { c.ntp_check = false; },
       {"Config None/ntp_check value False"}},
  };
  for (const Case& c : cases) {
    auto [combined, debug] = combine_runtime_configs(c.layers);
    EXPECT_EQ(combined, with(c.expected)) << c.name;
    EXPECT_EQ(debug, c.debug) << c.name;
  }
}

TEST(CombineRuntimeConfigs, NoDebugLineHoldsASecret) {
  const world::Proxy proxy{"http", "p", "1", std::make_pair(std::string("u"), std::string("proxy-secret"))};
  auto [combined, debug] = combine_runtime_configs({
      {"a", with([&](RuntimeConfig& c) {
         c.password = "pw-secret";
         c.client_key = "key-secret";
         c.proxy = world::ProxyOrFalse{proxy};
       })},
      {"b", with([&](RuntimeConfig& c) {
         c.password = "pw-secret2";
         c.client_key = "key-secret2";
         c.proxy = world::ProxyOrFalse{proxy};
       })},
  });
  ASSERT_EQ(debug.size(), 6u);
  for (const std::string& line : debug) {
    for (const char* secret : {"pw-secret", "key-secret", "proxy-secret"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_EQ(combined.password, "pw-secret2");
  EXPECT_EQ(combined.client_key, "key-secret2");
}

// The command line once gave these three fields even when their options were absent, so the
// file's values never took effect.
TEST(CombineRuntimeConfigs, FileValuesStandWhereTheCommandLineGivesNone) {
  test::TempFolder folder;
  const auto file = folder / "k.conf";
  std::ofstream(file) << "[korvalith]\n"
                         "service_discovery_params = site=main\n"
                         "override_server_address = 127.0.0.1:4000\n"
                         "disable_printer_removal = true\n";
  const RuntimeConfig file_layer = kv_config::get_runtime_config_from_file(file.string());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--headless"}}) {
    auto [combined, debug] = combine_runtime_configs(
        {{file.string(), file_layer}, {"command-line", get_runtime_config(std::nullopt, args).first}});
    EXPECT_EQ(combined.service_discovery_params, (world::TextMap{{"site", "main"}}));
    EXPECT_EQ(combined.override_server_address, (world::OverrideServerAddress{"127.0.0.1", 4000}));
    EXPECT_EQ(combined.disable_printer_removal, true);
  }
  auto [combined, debug] = combine_runtime_configs(
      {{file.string(), file_layer},
       {"command-line",
        get_runtime_config(std::nullopt, {"--service-discovery-param=site=cli", "--disable-printer-removal"})
            .first}});
  EXPECT_EQ(combined.service_discovery_params, (world::TextMap{{"site", "cli"}}));
}

TEST(MakePartialRuntimeConfig, SetsExactlyTheNamedFields) {
  EXPECT_EQ(make_partial_runtime_config({{"send_crash_report", true}}),
            with([](RuntimeConfig& c) { c.send_crash_report = true; }));
  EXPECT_EQ(make_partial_runtime_config({{"no_such_field", true}}), RuntimeConfig{});
  EXPECT_EQ(make_partial_runtime_config({{"web_interface_port", std::int64_t{8888}},
                                         {"computer", std::string("pc")},
                                         {"proxy", false},
                                         {"config_file_using_default", std::string("/k")}}),
            with([](RuntimeConfig& c) {
              c.web_interface_port = 8888;
              c.computer = "pc";
              c.proxy = world::ProxyOrFalse{false};
              c.config_file_using_default = world::FalseOrText{std::string("/k")};
            }));
  EXPECT_THROW(make_partial_runtime_config({{"headless", std::string("yes")}}), AssertionError);
}

}  // namespace
}  // namespace korvalith::main
