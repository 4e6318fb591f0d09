#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalith/main/signals.hpp"

namespace korvalith::main {

// The start-up entry. `boot_sigint` is the launcher's SIGINT flag (none carries no
// information); `args` are the command-line arguments without the program name. Returns the
// process exit status.
int main(const std::shared_ptr<SignalFlag>& boot_sigint, const std::vector<std::string>& args,
         const std::optional<std::string>& default_config_location = std::nullopt);

// The home folder as "~" expands: HOME, else the password database; none when neither gives one.
std::optional<std::string> home_folder();

// The built-in defaults, the lowest configuration layer.
world::RuntimeConfig application_default_config();

}  // namespace korvalith::main
