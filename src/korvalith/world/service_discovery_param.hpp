#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace korvalith::world {

// Splits one "key=value" text at its first '='. The value may be empty and may hold '='.
// Throws RuntimeError, whose text is the user message, when there is no '=' or the key is empty.
std::pair<std::string, std::string> parse_service_discovery_param_arg(std::string_view arg);

}  // namespace korvalith::world
