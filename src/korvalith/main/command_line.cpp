#include "korvalith/main/command_line.hpp"

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

// docopt parses its grammar on every call, which costs far more than matching the arguments; its
// sources, compiled here, let the parsed grammar be kept and only the matching run per call.
#define DOCOPT_HEADER_ONLY
#include <docopt/docopt.h>

#include "korvalith/build/constants.hpp"
#include "korvalith/main/command_line_errors.hpp"
#include "korvalith/main/converters.hpp"
#include "korvalith/main/usage.hpp"
#include "korvalith/main/system_info.hpp"
#include "korvalith/util/text.hpp"
#include "korvalith/world/computer_name.hpp"
#include "korvalith/world/runtime_config_values.hpp"
#ifdef _WIN32
#include "korvalith/windows/registry.hpp"
#endif

namespace korvalith::main {

namespace {

std::optional<bool> boolval_arg(const Arguments& arguments, const std::string& name) {
  std::optional<std::string> text = docopt_text_arg(arguments, name);
  if (!text) return std::nullopt;
  return boolval(*text, true);
}

// Negative flags: false when given, else unset.
std::optional<bool> false_when_given(const Arguments& arguments, const std::string& name) {
  if (docopt_bool_arg(arguments, name)) return false;
  return std::nullopt;
}

std::optional<std::string> registry_computer_name(const std::string& key) {
  if (current_system_name() != "Windows")
    throw InvalidCommandLine("--computer-name-regkey is only supported on windows");
#ifdef _WIN32
  std::string value;
  try {
    value = windows::win32_get_registry_value(key);
  } catch (const RuntimeError& error) {
    throw InvalidCommandLineArg("--computer-name-regkey", key, error.what());
  }
  if (!world::is_valid_computername(value)) throw InvalidComputerName(value);
  return value;
#else
  (void)key;
  throw InvalidCommandLine("--computer-name-regkey is only supported on windows");
#endif
}

// A usage text parsed once: the pattern tree with its repeating arguments fixed, and the options.
// Matching reads the tree only, so one tree serves every call.
struct Grammar {
  docopt::Required pattern;
  std::vector<docopt::Option> options;
};

Grammar& parsed_grammar(const std::string& usage) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Grammar>> grammars;
  std::lock_guard lock(mutex);
  auto& grammar = grammars[usage];
  if (!grammar) {
    grammar = std::make_unique<Grammar>();
    try {
      std::tie(grammar->pattern, grammar->options) = create_pattern_tree(usage);
    } catch (const Tokens::OptionError& error) {
      grammars.erase(usage);
      throw docopt::DocoptLanguageError(error.what());
    }
    grammar->pattern.fix();
  }
  return *grammar;
}

// docopt::docopt_parse (no help option, with a version option, options in any place) over a
// grammar parsed once.
Arguments parse_arguments(const std::string& usage, const std::vector<std::string>& argv) {
  Grammar& grammar = parsed_grammar(usage);
  // Unknown long options are added to the option list while the arguments are read.
  std::vector<docopt::Option> options = grammar.options;
  docopt::PatternList argv_patterns;
  try {
    argv_patterns = parse_argv(Tokens(argv), options, false);
  } catch (const Tokens::OptionError& error) {
    throw docopt::DocoptArgumentError(error.what());
  }
  extras(false, true, argv_patterns);

  std::vector<std::shared_ptr<docopt::LeafPattern>> collected;
  bool matched = grammar.pattern.match(argv_patterns, collected);
  if (matched && argv_patterns.empty()) {
    Arguments arguments;
    for (auto* leaf : grammar.pattern.leaves()) arguments[leaf->name()] = leaf->getValue();
    for (const auto& leaf : collected) arguments[leaf->name()] = leaf->getValue();
    return arguments;
  }
  if (matched)
    throw docopt::DocoptArgumentError("Unexpected argument: " + join(argv.begin(), argv.end(), ", "));
  throw docopt::DocoptArgumentError("Arguments did not match expected patterns");
}

}  // namespace

std::pair<world::RuntimeConfig, bool> get_runtime_config(
    const std::optional<std::string>& default_config_location, const std::vector<std::string>& args) {
  const std::string public_docs = usage_text(default_config_location, false);
  const std::string grammar = usage_text(default_config_location, true);

  Arguments arguments;
  try {
    arguments = parse_arguments(grammar, args);
  } catch (const docopt::DocoptExitVersion&) {
    std::cout << version_text() << '\n' << std::flush;
    throw ExitRequested{0};
  } catch (const docopt::DocoptArgumentError&) {
    throw InvalidCommandLine(public_docs);
  }
  if (docopt_bool_arg(arguments, "--help")) {
    std::cout << public_docs << '\n' << std::flush;
    throw ExitRequested{0};
  }
  check_texts_are_utf8(arguments);

  // A field stays unset unless its option was given, so the configuration file's value stands.
  world::RuntimeConfig c;
  c.scales_enabled = boolval_arg(arguments, "--scales-enabled");
  c.retain_printjobs = boolval_arg(arguments, "--retain-printjobs");
  c.max_http_redirects = docopt_int_arg(arguments, "--max-http-redirects", 0, 30);
  c.web_interface_port = docopt_int_arg(arguments, "--web-interface-port", 1, 65535);
  c.web_interface_listen = docopt_text_arg(arguments, "--web-interface-listen");
  c.web_interface_shutdown = docopt_bool_arg(arguments, "--web-interface-shutdown");
  c.computer_id = docopt_int_arg(arguments, "--computer-id", 1);
  c.headless = docopt_bool_arg(arguments, "--headless");
  c.send_crash_report = boolval_arg(arguments, "--send-crash-report");

  if (docopt_bool_arg(arguments, "--use-enviroment-variables")) {
    auto [email, password] = get_enviroment_variables();
    c.email = email;
    c.password = password;
  } else {
    c.email = docopt_text_arg(arguments, "--email");
    c.password = docopt_text_arg(arguments, "--password");
  }

  c.startup_mutex = false_when_given(arguments, "--allow-multiple-instances");
  c.ssl_verify = false_when_given(arguments, "--no-ssl-verify");
  c.use_windows_system_certs = false_when_given(arguments, "--no-windows-system-certs");
  c.ntp_check = false_when_given(arguments, "--no-ntp-check");

  c.config_file = docopt_text_arg(arguments, "--config-file");
  if (!c.config_file) {
    if (default_config_location) {
      c.config_file_using_default = world::FalseOrText{*default_config_location};
      if (!default_config_location->empty()) c.config_file = *default_config_location;
    }
  } else {
    c.config_file_using_default = world::FalseOrText{false};
  }

  c.disable_printer_removal = docopt_bool_arg(arguments, "--disable-printer-removal");

  auto error_delay = docopt_int_arg(arguments, "--win32-error-3012-retry-delay", 0, 300);
  auto error_count = docopt_int_arg(arguments, "--win32-error-3012-retry-count", 0, 10);
  if (error_delay && error_count && *error_delay != 0 && *error_count != 0)
    c.win32_error_3012_retry = world::IntMap{{"delay", *error_delay}, {"count", *error_count}};

  auto print_count = docopt_int_arg(arguments, "--win32-print-retry-count", 0, 10);
  auto print_delay = docopt_int_arg(arguments, "--win32-print-retry-delay", 2, 59);
  if (print_count && print_delay)
    c.win32_print_retry = world::IntMap{{"delay", *print_delay}, {"count", *print_count}};

  c.computer = docopt_text_arg(arguments, "--computer-name");
  if (c.computer && !c.computer->empty() && !world::is_valid_computername(*c.computer))
    throw InvalidComputerName(*c.computer);
  if (auto key = docopt_text_arg(arguments, "--computer-name-regkey"))
    c.computer = registry_computer_name(*key);

  if (build::develop) {
    c.server_protocol_logfile = docopt_text_arg(arguments, "--server-protocol-logfile");
    std::optional<std::string> address = docopt_text_arg(arguments, "--override-server-address");
    if (address && !address->empty()) {
      try {
        c.override_server_address = world::parse_server_address(*address);
      } catch (const world::ServerAddressError& error) {
        throw InvalidCommandLineArg("--override-server-address", *address, error.what());
      }
    }
  }

  const docopt::value* params = nullptr;
  if (auto it = arguments.find("--service-discovery-param");
      it != arguments.end() && it->second.isStringList())
    params = &it->second;
  if (params && !params->asStringList().empty())
    c.service_discovery_params = parse_service_discovery_param_args(params->asStringList());

  c.base_dir = docopt_text_arg(arguments, "--settings-dir");
  c.client_key = docopt_text_arg(arguments, "--client-key");
  c.cacert_file = docopt_text_arg(arguments, "--cacert-file");
  c.http_engine = docopt_text_arg(arguments, "--http-library");
  c.base_dir_create = docopt_bool_arg(arguments, "--settings-dir-create");
  c.remove_scales_support = docopt_bool_arg(arguments, "--remove-scales-support");
  c.disable_systray = docopt_bool_arg(arguments, "--disable-systray");
  c.shutdown_on_sigint = docopt_bool_arg(arguments, "--shutdown-on-sigint");
  c.web_interface = docopt_bool_arg(arguments, "--web-interface");
  c.log_all = docopt_bool_arg(arguments, "--log-all");
  c.high_dpi_gui = docopt_bool_arg(arguments, "--high-dpi-gui");
  c.proxy = get_proxy_from_arguments(arguments);

  return {c, docopt_bool_arg(arguments, "--check").value_or(false)};
}

}  // namespace korvalith::main
