#include "korvalith/main/converters.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "korvalith/main/command_line_errors.hpp"
#include "korvalith/util/text.hpp"
#include "korvalith/world/runtime_config_values.hpp"
#include "korvalith/world/service_discovery_param.hpp"

namespace korvalith::main {

namespace {

const docopt::value* find(const Arguments& arguments, const std::string& name) {
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->second) return nullptr;
  return &it->second;
}

}  // namespace

void check_texts_are_utf8(const Arguments& arguments) {
  for (const auto& [name, value] : arguments) {
    bool valid = true;
    if (value.isString()) {
      valid = is_utf8(value.asString());
    } else if (value.isStringList()) {
      for (const std::string& text : value.asStringList()) valid = valid && is_utf8(text);
    }
    // The value is left out: it cannot be shown as it is, and it may be a password.
    if (!valid) throw InvalidCommandLineArg(name, std::nullopt, "is not valid UTF-8");
  }
}

std::optional<std::string> docopt_text_arg(const Arguments& arguments, const std::string& arg_name) {
  const docopt::value* v = find(arguments, arg_name);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->asString();
}

std::optional<bool> docopt_bool_arg(const Arguments& arguments, const std::string& arg_name,
                                    std::optional<bool> default_value) {
  const docopt::value* v = find(arguments, arg_name);
  if (v == nullptr) return default_value;
  bool truthy = false;
  if (v->isBool())
    truthy = v->asBool();
  else if (v->isLong())
    truthy = v->asLong() != 0;
  else if (v->isString())
    truthy = !v->asString().empty();
  else if (v->isStringList())
    truthy = !v->asStringList().empty();
  if (truthy) return true;
  return default_value;
}

std::optional<std::int64_t> docopt_int_arg(const Arguments& arguments, const std::string& arg_name,
                                           std::optional<std::int64_t> v_min,
                                           std::optional<std::int64_t> v_max,
                                           std::optional<std::int64_t> default_value) {
  std::optional<std::string> text = docopt_text_arg(arguments, arg_name);
  if (!text) return default_value;
  std::optional<std::int64_t> i = to_int(*text);
  if (!i) throw InvalidCommandLineArg(arg_name, *text, "not a integer");
  if (auto problem = world::range_problem(*i, {v_min, v_max}))
    throw InvalidCommandLineArg(arg_name, std::to_string(*i), *problem);
  return i;
}

std::optional<world::ProxyOrFalse> get_proxy_from_arguments(const Arguments& arguments) {
  if (docopt_bool_arg(arguments, "--proxy-none")) return world::ProxyOrFalse{false};
  std::string type;
  if (docopt_bool_arg(arguments, "--proxy-http"))
    type = "http";
  else if (docopt_bool_arg(arguments, "--proxy-socks4"))
    type = "socks4";
  else if (docopt_bool_arg(arguments, "--proxy-socks5"))
    type = "socks5";
  else
    return std::nullopt;
  world::Proxy proxy;
  proxy.type = type;
  proxy.host = docopt_text_arg(arguments, "--proxy-host").value_or("");
  proxy.port = docopt_text_arg(arguments, "--proxy-port").value_or("");
  std::string username = docopt_text_arg(arguments, "--proxy-username").value_or("");
  std::string password = docopt_text_arg(arguments, "--proxy-password").value_or("");
  if (!username.empty() && !password.empty()) proxy.auth = std::make_pair(username, password);
  return world::ProxyOrFalse{proxy};
}

std::string fetch_env_var(const std::string& env_var) {
  const char* value = std::getenv(env_var.c_str());
  if (value == nullptr)
    // The option's name is misspelled in this message on purpose: users match on it.
    throw InvalidCommandLineArg("--use-enviroment-varibales", std::nullopt,
                                fmt::format("enviroment variable '{}' not set", env_var));
  if (!is_utf8(value))
    throw InvalidCommandLineArg("--use-enviroment-varibales", std::nullopt,
                                fmt::format("enviroment variable '{}' is not valid UTF-8", env_var));
  return value;
}

std::pair<std::string, std::string> get_enviroment_variables() {
  std::string email = fetch_env_var(ENV_EMAIL);
  std::string password = fetch_env_var(ENV_PASSWORD);
  return {email, password};
}

world::TextMap parse_service_discovery_param_args(const std::vector<std::string>& args) {
  world::TextMap output;
  for (const std::string& arg : args) {
    try {
      auto [key, val] = world::parse_service_discovery_param_arg(arg);
      world::check_service_discovery_key(key);
      output.set(key, val);
    } catch (const RuntimeError& error) {
      throw InvalidCommandLineArg("--service-discovery-param", arg, error.what());
    }
  }
  return output;
}

}  // namespace korvalith::main
