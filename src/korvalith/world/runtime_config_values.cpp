#include "korvalith/world/runtime_config_values.hpp"

#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "korvalith/util/text.hpp"

namespace korvalith::world {

namespace {

constexpr std::array kDisallowedKeys = {"version", "edition", "address", "computer_name", "world_id",
                                        "instance_id"};

}  // namespace

std::optional<std::string> range_problem(std::int64_t value, IntRange range) {
  if (range.min && value < *range.min) return fmt::format("is less than {}", *range.min);
  if (range.max && value > *range.max) return fmt::format("is greater than {}", *range.max);
  return std::nullopt;
}

defs::OverrideServerAddress parse_server_address(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2) throw ServerAddressError("should be in format '<host>:<port>'");
  std::optional<std::int64_t> port = to_int(parts[1]);
  if (!port) throw ServerAddressError("port is not a integer");
  return defs::OverrideServerAddress{std::string(parts[0]), *port};
}

void check_service_discovery_key(std::string_view key) {
  const std::string lowered = ascii_lower(std::string(key));
  for (const char* refused : kDisallowedKeys) {
    if (lowered == refused) throw RuntimeError(fmt::format("'{}' is not a allowed key", key));
  }
}

}  // namespace korvalith::world
