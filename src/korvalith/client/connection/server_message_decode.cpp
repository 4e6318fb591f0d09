#include "korvalith/client/connection/server_message_decode.hpp"

#include <fmt/format.h>

#include "korvalith/client/connection/whole_number.hpp"
#include "korvalith/util/errors.hpp"
#include "korvalith/util/escape.hpp"
#include "korvalith/util/mapping.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::client::connection {

namespace {

// The server's "success" as the protocol's other peers read it: empty and zero values are false.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();  // lists and objects
}

// An id of the hand-shake reply: a whole number given as a JSON number or as a text holding one.
std::int64_t id_value(const Json& payload, const char* key) {
  try {
    return whole_number(payload.at(key));
  } catch (const NotAWholeNumber& e) {
    throw RuntimeError(fmt::format("authenticate.response \"{}\" {}", key, e.what()));
  }
}

}  // namespace

ServerMessageParts server_message_parts(const Json& message) {
  auto [event, payload, connection_id] = undict_ref(message, "event", "payload", "connection_id");
  return {event.get().get<std::string>(), connection_id.get().get<std::string>(), payload.get()};
}

std::optional<std::string> server_error_reason(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto text = payload.find("message");
  if (text == payload.end() || text->is_null()) return std::nullopt;
  return text->is_string() ? text->get<std::string>() : text->dump();
}

std::variant<AuthenticateAccepted, AuthenticateRefused> authenticate_response(const Json& payload) {
  if (truthy(payload.at("success"))) {
    const std::int64_t account_id = id_value(payload, "accountId");
    return AuthenticateAccepted{account_id, id_value(payload, "id")};
  }
  const Json& error_message = payload.at("errorMessage");
  const std::string text = error_message.is_string() ? error_message.get<std::string>()
                           : error_message.is_null() ? std::string(NONE_TEXT)
                                                     : error_message.dump();
  return AuthenticateRefused{fmt::format("failed to authenticate because \"{}\"", escape_controls(text))};
}

}  // namespace korvalith::client::connection
