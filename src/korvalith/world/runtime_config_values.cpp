#include "korvalith/world/runtime_config_values.hpp"

#include <array>

#include <fmt/format.h>

#include "korvalith/util/host_port.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::world {

namespace {

constexpr std::array kDisallowedKeys = {"version",       "edition",  "address",
                                        "computer_name", "world_id", "instance_id"};

}  // namespace

std::optional<std::string> range_problem(std::int64_t value, IntRange range) {
  if (range.min && value < *range.min) return fmt::format("is less than {}", *range.min);
  if (range.max && value > *range.max) return fmt::format("is greater than {}", *range.max);
  return std::nullopt;
}

world::OverrideServerAddress parse_server_address(std::string_view text) {
  // No brackets: a second colon lands in the port part, which the format refuses.
  const HostPortParts parts = split_host_port(text, Brackets::none);
  if (!parts.port || parts.port->find(':') != std::string_view::npos)
    throw ServerAddressError("should be in format '<host>:<port>'");
  std::optional<std::int64_t> port = to_int(*parts.port);
  if (!port) throw ServerAddressError("port is not a integer");
  return world::OverrideServerAddress{std::string(parts.host), *port};
}

void check_service_discovery_key(std::string_view key) {
  const std::string lowered = ascii_lower(std::string(key));
  for (const char* refused : kDisallowedKeys) {
    if (lowered == refused) throw RuntimeError(fmt::format("'{}' is not a allowed key", key));
  }
}

}  // namespace korvalith::world
