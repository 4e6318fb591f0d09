#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalith/world/runtime_config.hpp"

namespace korvalith::main {

// The command-line layer and the "--check" flag. Throws InvalidCommandLine (or a subclass),
// whose text is the message for the user. "--help" and "--version" print their text on
// standard output and throw ExitRequested{0}.
std::pair<world::RuntimeConfig, bool> get_runtime_config(
    const std::optional<std::string>& default_config_location, const std::vector<std::string>& args);

}  // namespace korvalith::main
