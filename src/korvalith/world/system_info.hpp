#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvalith/util/types.hpp"

namespace korvalith::world {

// Facts about the computer, the user and the process, gathered once at start. A lookup that
// failed leaves its field unset.
struct SystemInfo {
  std::optional<std::string> hostname;
  std::optional<std::string> username;
  std::optional<std::string> system;
  // A JSON array: four texts on Windows, three items on macOS (the second a triple), three
  // texts on Linux.
  std::optional<Json> system_version;
  std::optional<std::string> platform;
  std::optional<std::string> machine;
  std::optional<std::string> python_implementation;
  std::optional<std::string> python_version;
  std::optional<std::string> platform_architecture;
  std::string client_started;
  std::int64_t pid = 0;

  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// The body of the "list.systemInfo" server message: the fields by name, in order, unset as null.
Json system_info_to_ast(const SystemInfo& system_info);

}  // namespace korvalith::world
