#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvalith/util/types.hpp"

namespace korvalith::world {

enum class ClientStatus { disconnected, service_discovery, connecting, connected, handshaked };

// The member's name, e.g. "service_discovery".
const char* client_status_name(ClientStatus status);

// The published status of the server connection.
struct Connection {
  ClientStatus status = ClientStatus::disconnected;
  std::optional<std::int64_t> account_id;
  Json info = Json::object();

  std::string to_string() const;

  friend bool operator==(const Connection&, const Connection&) = default;
};

}  // namespace korvalith::world
