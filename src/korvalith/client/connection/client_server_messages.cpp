// Messages from the server, the authentication hand-shake, and the one way out to the server.

#include "korvalith/client/connection/authenticate_message.hpp"
#include "korvalith/client/connection/client.hpp"
#include "korvalith/client/connection/server_message_decode.hpp"
#include "korvalith/client/transport/writer.hpp"
#include "korvalith/defs/core_events.hpp"
#include "korvalith/util/escape.hpp"

#include <fmt/format.h>

namespace korvalith::client::connection {

void Client::server_message(const Payload& message_struct) {
  const Json& message = payload_as<Json>(message_struct);
  // The payload is a reference into the message: a large server message is not copied on its way.
  const auto [event, connection_id, payload] = server_message_parts(message);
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
  if (logger_->enabled(logs::Level::debug))
    logger_->debug("client handling         '%s'", escape_controls(event));
  if (event == "error") {
    logger_->error("server error: %s", escape_controls(payload.dump()));
    to_disconnected(server_error_reason(payload), timings_.SERVER_ERROR);
    return;
  }
  if (connected) {
    server_message_connected(event, payload);
  } else {
    // A shared message (the listener's) is published shared; a plain one is copied.
    pubsub_.send("publish", actors::Publish{SERVER_MESSAGE, message_struct});
  }
}

void Client::server_message_connected(const std::string& event, const Json& payload) {
  if (event == "authentication") {
    send_server("authenticate",
                create_authenticate_message(*system_info_, *account_, computer_name_, world_id_, instance_id_,
                                            std::get<Connected>(state_), client_session_, *logger_));
  } else if (event == "authenticate.response") {
    auto response = authenticate_response(payload);
    if (const auto* accepted = std::get_if<AuthenticateAccepted>(&response)) {
      to_handshaked(accepted->account_id, accepted->computer_id);
    } else {
      const std::string& reason = std::get<AuthenticateRefused>(response).reason;
      core_.send(defs::core_events::REQUEST_LOGOUT, Json{{"reason", reason}});
      main_loop_queue_->put(Disconnected{reason});
    }
  } else {
    logger_->error("unexpected server message '%s' %s", escape_controls(event),
                   escape_controls(payload.dump()));
  }
}

void Client::send_server(const std::string& event, const Json& payload) {
  send_server(transport::ServerMessagePayload(event, payload));
}

void Client::send_server(const std::string& event, SharedJson payload) {
  send_server(transport::ServerMessagePayload(event, std::move(payload)));
}

void Client::send_server(transport::ServerMessagePayload item) {
  const std::string& event = item.msg;
  std::shared_ptr<transport::ServerWriter> writer;
  if (const auto* connected = std::get_if<Connected>(&state_)) {
    if (event != "authenticate" && event != HEARTBEAT) {
      logger_->warning("socket not handshaked -> dropping message '%s'", event);
      return;
    }
    writer = connected->writer;
  } else if (const auto* handshaked = std::get_if<Handshaked>(&state_)) {
    writer = handshaked->writer;
  } else {
    logger_->warning("socket not connected -> dropping message '%s'", event);
    return;
  }
  logger_->debug("send server msg         '%s'", event);
  writer->add(std::move(item));
}

}  // namespace korvalith::client::connection
