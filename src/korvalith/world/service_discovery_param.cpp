#include "korvalith/world/service_discovery_param.hpp"

#include "korvalith/util/errors.hpp"

namespace korvalith::world {

std::pair<std::string, std::string> parse_service_discovery_param_arg(std::string_view arg) {
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) throw RuntimeError("is not of the form key=value");
  if (eq == 0) throw RuntimeError("has an empty key");
  return {std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))};
}

}  // namespace korvalith::world
