// Messages from the server, the authentication hand-shake, and the one way out to the server.

#include "korvalith/client/connection/authenticate_message.hpp"
#include "korvalith/client/connection/client.hpp"
#include "korvalith/client/connection/whole_number.hpp"
#include "korvalith/client/transport/send_queue.hpp"
#include "korvalith/core/events.hpp"
#include "korvalith/util/escape.hpp"
#include "korvalith/util/mapping.hpp"

#include <fmt/format.h>

namespace korvalith::client::connection {

namespace {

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

void Client::server_message(const Payload& message_struct) {
  const Json& message = payload_as<Json>(message_struct);
  // References into the message: a large server message is not copied on its way through.
  auto [event_value, payload_value, connection_id_value] = undict_ref(message, "event", "payload", "connection_id");
  const std::string event = event_value.get().get<std::string>();
  const std::string connection_id = connection_id_value.get().get<std::string>();
  const Json& payload = payload_value.get();
  const bool connected = std::holds_alternative<Connected>(state_);
  if (!connected && !std::holds_alternative<Handshaked>(state_)) {
    logger_->warning("client ignoring server message '%s' from closed socket", escape_controls(event));
    return;
  }
  const std::string& current_id =
      connected ? std::get<Connected>(state_).connection_id : std::get<Handshaked>(state_).connection_id;
  if (current_id != connection_id) {
    logger_->warning("client ignoring server message '%s' for old connection '%s'", escape_controls(event),
                     connection_id);
    return;
  }
  if (logger_->enabled(logs::Level::debug)) logger_->debug("client handling         '%s'", escape_controls(event));
  if (event == "error") {
    logger_->error("server error: %s", escape_controls(payload.dump()));
    std::optional<std::string> reason;
    if (payload.is_object() && payload.contains("message") && !payload["message"].is_null()) {
      const Json& text = payload["message"];
      reason = text.is_string() ? text.get<std::string>() : text.dump();
    }
    to_disconnected(reason, Timings::SERVER_ERROR);
    return;
  }
  if (connected) {
    server_message_connected(event, payload);
  } else {
    pubsub_.send("publish", actors::Publish{SERVER_MESSAGE, message});
  }
}

void Client::server_message_connected(const std::string& event, const Json& payload) {
  if (event == "authentication") {
    send_server("authenticate",
                create_authenticate_message(*system_info_, *account_, computer_name_, world_id_, instance_id_,
                                            std::get<Connected>(state_), client_session_, *logger_));
  } else if (event == "authenticate.response") {
    if (truthy(payload.at("success"))) {
      const std::int64_t account_id = id_value(payload, "accountId");
      const std::int64_t computer_id = id_value(payload, "id");
      to_handshaked(account_id, computer_id);
    } else {
      const Json& error_message = payload.at("errorMessage");
      const std::string reason = fmt::format(
          "failed to authenticate because \"{}\"",
          escape_controls(error_message.is_string() ? error_message.get<std::string>()
                                                    : (error_message.is_null() ? std::string("None") : error_message.dump())));
      core_.send(core::REQUEST_LOGOUT, Json{{"reason", reason}});
      main_loop_queue_->put(Disconnected{reason});
    }
  } else {
    logger_->error("unexpected server message '%s' %s", escape_controls(event), escape_controls(payload.dump()));
  }
}

void Client::send_server(const std::string& event, const Json& payload) {
  std::shared_ptr<transport::PriorityQueue> queue;
  if (const auto* connected = std::get_if<Connected>(&state_)) {
    if (event != "authenticate" && event != HEARTBEAT) {
      logger_->warning("socket not handshaked -> dropping message '%s'", event);
      return;
    }
    queue = connected->write_queue;
  } else if (const auto* handshaked = std::get_if<Handshaked>(&state_)) {
    queue = handshaked->write_queue;
  } else {
    logger_->warning("socket not connected -> dropping message '%s'", event);
    return;
  }
  transport::ServerMessagePayload item(event, payload);
  logger_->debug("send server msg         '%s'", event);
  queue->add(std::move(item));
}

}  // namespace korvalith::client::connection
