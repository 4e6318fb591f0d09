#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvalith/util/errors.hpp"
#include "korvalith/world/override_server_address.hpp"

// The value rules that every source of a runtime-configuration layer applies alike, so that the
// configuration file accepts exactly what the command line accepts. Each source says where a
// refused value came from; the texts here say only what is wrong with it.
namespace korvalith::world {

// Inclusive bounds of an integer setting; an unset end is open.
struct IntRange {
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
};

inline constexpr IntRange MAX_HTTP_REDIRECTS_RANGE{0, 30};
inline constexpr IntRange WEB_INTERFACE_PORT_RANGE{1, 65535};
inline constexpr IntRange COMPUTER_ID_RANGE{1, std::nullopt};
inline constexpr IntRange ERROR_3012_RETRY_DELAY_RANGE{0, 300};
inline constexpr IntRange ERROR_3012_RETRY_COUNT_RANGE{0, 10};
inline constexpr IntRange PRINT_RETRY_COUNT_RANGE{0, 10};
inline constexpr IntRange PRINT_RETRY_DELAY_RANGE{2, 59};

// "is less than 1", "is greater than 30", or unset when `value` is within `range`.
std::optional<std::string> range_problem(std::int64_t value, IntRange range);

// A "host:port" text the program cannot use; the text is the problem.
class ServerAddressError : public Error {
 public:
  using Error::Error;
};

// "host:port" with exactly one colon and an integer port; the host may be empty. Throws
// ServerAddressError ("should be in format '<host>:<port>'", "port is not a integer").
world::OverrideServerAddress parse_server_address(std::string_view text);

// The service-discovery keys the program sends itself (compared in lower case); throws
// RuntimeError "'{key}' is not a allowed key" for one of them.
void check_service_discovery_key(std::string_view key);

}  // namespace korvalith::world
