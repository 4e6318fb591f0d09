#pragma once

#include <string>

namespace korvalith::net {

// One end of a TCP connection as (host text, port).
struct Endpoint {
  std::string host;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
  std::string to_string() const { return host + ":" + std::to_string(port); }
};

}  // namespace korvalith::net
