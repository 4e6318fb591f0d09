#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvalith/util/host_port.hpp"

namespace korvalith::net {

// One end of a TCP connection as (host text, port).
struct Endpoint {
  std::string host;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
  std::string to_string() const { return host + ":" + std::to_string(port); }
};

// "host", "host:port", "[address]" or "[address]:port" as a URL's authority writes them (brackets
// taken off the address); the port, when given, is a decimal number 1..65535. Throws HostPortError,
// checking in this order: "bad IPv6 address" (no closing bracket), "bad authority" (anything but
// ":port" after it), "no host", "bad port".
struct HostPort {
  std::string host;
  std::optional<int> port;
};
HostPort parse_host_port(std::string_view text);

}  // namespace korvalith::net
