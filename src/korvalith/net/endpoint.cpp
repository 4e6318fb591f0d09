#include "korvalith/net/endpoint.hpp"

#include <algorithm>

namespace korvalith::net {

HostPort parse_host_port(std::string_view text) {
  const HostPortParts parts = split_host_port(text, Brackets::address);
  if (parts.host.empty()) throw HostPortError("no host");
  HostPort parsed{std::string(parts.host), std::nullopt};
  if (parts.port && !parts.port->empty()) {
    const std::string_view digits = *parts.port;
    if (digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw HostPortError("bad port");
    const int port = std::stoi(std::string(digits));
    if (port < 1 || port > 65535) throw HostPortError("bad port");
    parsed.port = port;
  }
  return parsed;
}

}  // namespace korvalith::net
