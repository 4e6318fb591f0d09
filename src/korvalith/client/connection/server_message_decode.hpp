#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "korvalith/util/types.hpp"

// What the connection agent reads out of a server message, apart from what it does with it: pure
// functions over the message the listening thread hands on, so they can be tested and fuzzed
// alone. Malformed messages throw (KeyError, AssertionError, nlohmann's type and range errors,
// RuntimeError for an id); the agent's framework logs them and goes on.
namespace korvalith::client::connection {

// The listening thread's message {"event", "payload", "connection_id"}, read without copying the
// payload, which stays owned by `message`.
struct ServerMessageParts {
  std::string event;
  std::string connection_id;
  const Json& payload;
};
ServerMessageParts server_message_parts(const Json& message);

// The reason an "error" message gives for the disconnect: its "message" (a text as it stands,
// any other value as JSON), or none.
std::optional<std::string> server_error_reason(const Json& payload);

// An "authenticate.response": accepted with its ids, or refused with the reason the user sees.
struct AuthenticateAccepted {
  std::int64_t account_id;
  std::int64_t computer_id;
};
struct AuthenticateRefused {
  std::string reason;  // "failed to authenticate because \"...\"", control characters escaped
};
std::variant<AuthenticateAccepted, AuthenticateRefused> authenticate_response(const Json& payload);

}  // namespace korvalith::client::connection
