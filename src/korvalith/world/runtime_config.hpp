#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "korvalith/util/ordered_map.hpp"
#include "korvalith/world/override_server_address.hpp"
#include "korvalith/world/proxy.hpp"

namespace korvalith::world {

// `proxy` holds false for "explicitly no proxy" (true is never used) or a Proxy.
using ProxyOrFalse = std::variant<bool, Proxy>;
// `config_file_using_default` holds false, or the default location's text meaning true.
using FalseOrText = std::variant<bool, std::string>;
// The retry mappings hold the integer entries "delay" and "count".
using IntMap = util::OrderedMap<std::int64_t>;
using TextMap = util::OrderedMap<std::string>;

// The runtime configuration, or one layer of it: every field is unset (not given) or a value.
struct RuntimeConfig {
  std::optional<std::string> base_dir;
  std::optional<bool> base_dir_create;
  std::optional<bool> scales_enabled;
  std::optional<bool> remove_scales_support;
  std::optional<bool> startup_mutex;
  std::optional<bool> headless;
  std::optional<bool> disable_systray;
  std::optional<bool> shutdown_on_sigint;
  std::optional<bool> send_crash_report;
  std::optional<std::string> computer;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> client_key;
  std::optional<ProxyOrFalse> proxy;
  std::optional<std::int64_t> computer_id;
  std::optional<bool> web_interface;
  std::optional<std::int64_t> web_interface_port;
  std::optional<std::string> web_interface_listen;
  std::optional<bool> web_interface_shutdown;
  std::optional<bool> ssl_verify;
  std::optional<std::int64_t> max_http_redirects;
  std::optional<std::string> config_file;
  std::optional<FalseOrText> config_file_using_default;
  std::optional<bool> retain_printjobs;
  std::optional<bool> disable_printer_removal;
  std::optional<IntMap> win32_error_3012_retry;
  std::optional<bool> ntp_check;
  std::optional<std::string> server_protocol_logfile;
  std::optional<TextMap> service_discovery_params;
  std::optional<world::OverrideServerAddress> override_server_address;
  std::optional<IntMap> win32_print_retry;
  std::optional<bool> log_all;
  std::optional<std::string> cacert_file;
  std::optional<bool> use_windows_system_certs;
  std::optional<std::string> http_engine;
  std::optional<bool> high_dpi_gui;

  static constexpr std::size_t field_count = 36;
  static const std::array<const char*, field_count> field_names;

  // Calls f(name, field) for every field in field order; field is a reference to the member.
  template <class F>
  void for_each_field(F&& f) {
    for_each_field_impl(*this, f);
  }
  template <class F>
  void for_each_field(F&& f) const {
    for_each_field_impl(*this, f);
  }

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;

 private:
  template <class Self, class F>
  static void for_each_field_impl(Self& c, F& f) {
    f("base_dir", c.base_dir);
    f("base_dir_create", c.base_dir_create);
    f("scales_enabled", c.scales_enabled);
    f("remove_scales_support", c.remove_scales_support);
    f("startup_mutex", c.startup_mutex);
    f("headless", c.headless);
    f("disable_systray", c.disable_systray);
    f("shutdown_on_sigint", c.shutdown_on_sigint);
    f("send_crash_report", c.send_crash_report);
    f("computer", c.computer);
    f("email", c.email);
    f("password", c.password);
    f("client_key", c.client_key);
    f("proxy", c.proxy);
    f("computer_id", c.computer_id);
    f("web_interface", c.web_interface);
    f("web_interface_port", c.web_interface_port);
    f("web_interface_listen", c.web_interface_listen);
    f("web_interface_shutdown", c.web_interface_shutdown);
    f("ssl_verify", c.ssl_verify);
    f("max_http_redirects", c.max_http_redirects);
    f("config_file", c.config_file);
    f("config_file_using_default", c.config_file_using_default);
    f("retain_printjobs", c.retain_printjobs);
    f("disable_printer_removal", c.disable_printer_removal);
    f("win32_error_3012_retry", c.win32_error_3012_retry);
    f("ntp_check", c.ntp_check);
    f("server_protocol_logfile", c.server_protocol_logfile);
    f("service_discovery_params", c.service_discovery_params);
    f("override_server_address", c.override_server_address);
    f("win32_print_retry", c.win32_print_retry);
    f("log_all", c.log_all);
    f("cacert_file", c.cacert_file);
    f("use_windows_system_certs", c.use_windows_system_certs);
    f("http_engine", c.http_engine);
    f("high_dpi_gui", c.high_dpi_gui);
  }
};

}  // namespace korvalith::world
