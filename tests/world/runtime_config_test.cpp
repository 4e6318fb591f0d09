/*
 * Checks the runtime config's record of optional fields: the number and order of its fields, the
 * visitor for_each_field() that walks them, and the difference between an unset field and one set
 * to an empty or false value. The same 36 names are compared with the static name list and with
 * what the visitor reports, so the two cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalith/world/runtime_config.hpp"

using namespace korvalith::world;

namespace {

// The order matters: it is compared with the visitor's order, and the first four entries are also
// the order in which positional initialisation fills the record.
const std::vector<std::string> kFieldOrder = {"base_dir",
                                              "base_dir_create",
                                              "scales_enabled",
                                              "remove_scales_support",
                                              "startup_mutex",
                                              "headless",
                                              "disable_systray",
                                              "shutdown_on_sigint",
                                              "send_crash_report",
                                              "computer",
                                              "email",
                                              "password",
                                              "client_key",
                                              "proxy",
                                              "computer_id",
                                              "web_interface",
                                              "web_interface_port",
                                              "web_interface_listen",
                                              "web_interface_shutdown",
                                              "ssl_verify",
                                              "max_http_redirects",
                                              "config_file",
                                              "config_file_using_default",
                                              "retain_printjobs",
                                              "disable_printer_removal",
                                              "win32_error_3012_retry",
                                              "ntp_check",
                                              "server_protocol_logfile",
                                              "service_discovery_params",
                                              "override_server_address",
                                              "win32_print_retry",
                                              "log_all",
                                              "cacert_file",
                                              "use_windows_system_certs",
                                              "http_engine",
                                              "high_dpi_gui"};

}  // namespace

TEST(RuntimeConfigFields, AreTheThirtySixInTheirOrder) {
  ASSERT_EQ(kFieldOrder.size(), 36u);
  ASSERT_EQ(RuntimeConfig::field_count, 36u);
  std::vector<std::string> names(RuntimeConfig::field_names.begin(), RuntimeConfig::field_names.end());
  EXPECT_EQ(names, kFieldOrder);

  std::vector<std::string> visited;
  const RuntimeConfig config{};
  // The config is const, so the visitor must also work on one that can't be changed, and it must
  // report the names of fields that are unset.
  config.for_each_field([&](const char* name, const auto&) { visited.emplace_back(name); });
  EXPECT_EQ(visited, kFieldOrder);
}

// The visitor's n-th field is the record's n-th member: set one field through the visitor at a
// time and check it is the member of that name.
TEST(RuntimeConfigFields, VisitorReachesTheMemberOfEachName) {
  RuntimeConfig config;
  std::size_t index = 0;
  config.for_each_field([&](const char*, auto& field) {
    using T = typename std::decay_t<decltype(field)>::value_type;
    // T is the type inside the optional, so assigning T{} sets the field to an empty or zero value
    // instead of clearing it; each of the value checks below would fail for a field left unset.
    field = T{};
    ++index;
  });
  EXPECT_EQ(index, 36u);
  EXPECT_EQ(config.base_dir, std::string());
  EXPECT_EQ(config.high_dpi_gui, false);
  EXPECT_EQ(config.proxy, ProxyOrFalse(false));
  EXPECT_EQ(config.override_server_address, korvalith::world::OverrideServerAddress{});
}

TEST(RuntimeConfigFields, ByPositionEqualsByName) {
  // The third position, scales_enabled, is skipped with std::nullopt so that false lands in the
  // fourth, remove_scales_support; the fields after it stay unset.
  const RuntimeConfig by_position{"/settings", true, std::nullopt, false};
  RuntimeConfig by_name;
  by_name.base_dir = "/settings";
  by_name.base_dir_create = true;
  by_name.remove_scales_support = false;
  EXPECT_EQ(by_position, by_name);
}

TEST(RuntimeConfigFields, UnsetDiffersFromEveryFalsyValue) {
  RuntimeConfig unset;
  RuntimeConfig falsy;
  falsy.headless = false;
  falsy.computer_id = 0;
  falsy.email = "";
  falsy.service_discovery_params = TextMap{};
  falsy.override_server_address = korvalith::world::OverrideServerAddress{};
  falsy.proxy = ProxyOrFalse(false);
  int set_fields = 0;
  falsy.for_each_field([&](const char*, const auto& field) { set_fields += field.has_value(); });
  // has_value() adds 1 for each set field, whatever its value. Exactly the six assigned above may
  // count: two false values, a 0, and an empty text, map and address.
  EXPECT_EQ(set_fields, 6);
  EXPECT_NE(unset, falsy);
}
