#include "korvalith/world/connection.hpp"

#include "korvalith/world/text_form.hpp"

namespace korvalith::world {

const char* client_status_name(ClientStatus status) {
  switch (status) {
    case ClientStatus::disconnected: return "disconnected";
    case ClientStatus::service_discovery: return "service_discovery";
    case ClientStatus::connecting: return "connecting";
    case ClientStatus::connected: return "connected";
    case ClientStatus::handshaked: return "handshaked";
  }
  return "?";
}

std::string Connection::to_string() const {
  return std::string("Connection(status=") + client_status_name(status) +
         ", account_id=" + text_form::number(account_id) + ", info=" + info.dump() + ")";
}

}  // namespace korvalith::world
