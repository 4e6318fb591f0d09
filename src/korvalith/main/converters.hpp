#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <docopt/docopt_value.h>

#include "korvalith/world/runtime_config.hpp"

namespace korvalith::main {

// docopt's result: long option name -> value.
using Arguments = std::map<std::string, docopt::value>;

// The environment variables that "--use-enviroment-variables" reads, in this order.
inline constexpr const char* ENV_EMAIL = "PRINT_CLIENT_EMAIL";
inline constexpr const char* ENV_PASSWORD = "PRINT_CLIENT_PASSWORD";

// A set flag gives true; anything else gives `default_value`.
std::optional<bool> docopt_bool_arg(const Arguments& arguments, const std::string& arg_name,
                                    std::optional<bool> default_value = std::nullopt);

// The option's text as an integer within the inclusive bounds; `default_value` when the option
// holds nothing. Throws InvalidCommandLineArg.
std::optional<std::int64_t> docopt_int_arg(const Arguments& arguments, const std::string& arg_name,
                                           std::optional<std::int64_t> v_min = std::nullopt,
                                           std::optional<std::int64_t> v_max = std::nullopt,
                                           std::optional<std::int64_t> default_value = std::nullopt);

// false for "--proxy-none", a Proxy for one of the proxy kinds, otherwise unset.
std::optional<world::ProxyOrFalse> get_proxy_from_arguments(const Arguments& arguments);

// (e-mail, password) from the environment; the first missing variable is an error.
std::pair<std::string, std::string> get_enviroment_variables();
std::string fetch_env_var(const std::string& env_var);

// "key=value" texts to an ordered mapping; refused keys and malformed texts are errors.
world::TextMap parse_service_discovery_param_args(const std::vector<std::string>& args);

// Every text given on the command line must be UTF-8; the first option that is not is an
// InvalidCommandLineArg naming it.
void check_texts_are_utf8(const Arguments& arguments);

// The option's text, or unset when the option holds nothing.
std::optional<std::string> docopt_text_arg(const Arguments& arguments, const std::string& arg_name);

}  // namespace korvalith::main
