#pragma once

#include <string>

namespace korvalith::defs {

// The connection's resting state; it also reaches the runner when the client gives up connecting.
struct Disconnected {
  std::string reason;

  std::string to_string() const;

  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};

}  // namespace korvalith::defs
