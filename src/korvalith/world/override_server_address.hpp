#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvalith::world {

// A server address that replaces the one service discovery gives; either part may be unset,
// and both are unset when there is no override.
struct OverrideServerAddress {
  std::optional<std::string> address;
  std::optional<std::int64_t> port;

  std::string to_string() const;

  friend bool operator==(const OverrideServerAddress&, const OverrideServerAddress&) = default;
};

}  // namespace korvalith::world
