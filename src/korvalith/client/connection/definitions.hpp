#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvalith/client/transport/definitions.hpp"
#include "korvalith/defs/core_events.hpp"
#include "korvalith/defs/disconnected.hpp"
#include "korvalith/util/event_flag.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith::net {
class TlsSocket;
}
namespace korvalith::client::transport {
class ServerWriter;
struct ServerMessagePayload;
}  // namespace korvalith::client::transport

namespace korvalith::client::connection {

// Connection state records. A state change replaces the whole record. `timings` holds one
// monotonic clock reading (seconds) per state entered since the attempt began.

using defs::Disconnected;

struct ServiceDiscovery {
  std::string server;  // the discovery URL
  std::string connection_id;
  std::vector<double> timings;

  friend bool operator==(const ServiceDiscovery&, const ServiceDiscovery&) = default;
};

struct Heartbeat {
  std::int64_t interval = 3;  // seconds between heartbeats
  std::int64_t timeout = 10;  // seconds without traffic before the listening thread gives up

  std::string to_string() const;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// The decoded discovery reply. address, port and version are passed on as the reply holds
// them; api and remote_address are none when absent or null.
struct ServiceDiscoveryPayload {
  std::string connection_id;
  Json address;
  Json port;
  Json version;
  std::optional<Json> api;
  Heartbeat heartbeat;
  std::optional<Json> remote_address;

  std::string to_string() const;

  friend bool operator==(const ServiceDiscoveryPayload&, const ServiceDiscoveryPayload&) = default;
};

struct Connecting {
  std::string connection_id;
  std::vector<double> timings;
  ServiceDiscoveryPayload service_discovery;

  friend bool operator==(const Connecting&, const Connecting&) = default;
};

// socket, writer (with the send queue) and closed_event are shared with the attempt's writing and
// listening threads; the record only refers to them. Messages to the server go through the writer.
struct Connected {
  std::shared_ptr<net::TlsSocket> socket;
  std::shared_ptr<transport::ServerWriter> writer;
  std::shared_ptr<korvalith::EventFlag> closed_event;
  std::string connection_id;
  std::vector<double> timings;
  std::int64_t heartbeat_interval = 0;

  friend bool operator==(const Connected&, const Connected&) = default;
};

// The fields of Connected in the same order, then the account id.
struct Handshaked {
  std::shared_ptr<net::TlsSocket> socket;
  std::shared_ptr<transport::ServerWriter> writer;
  std::shared_ptr<korvalith::EventFlag> closed_event;
  std::string connection_id;
  std::vector<double> timings;
  std::int64_t heartbeat_interval = 0;
  std::int64_t account_id = 0;

  friend bool operator==(const Handshaked&, const Handshaked&) = default;
};

using State = std::variant<Disconnected, ServiceDiscovery, Connecting, Connected, Handshaked>;

// The record's class name: "Disconnected", "ServiceDiscovery", "Connecting", "Connected",
// "Handshaked".
const char* state_name(const State& state);

// The server socket is always wrapped in TLS.
inline constexpr bool SSL_ENABLED = true;
// Topic of every new Connection status.
using defs::core_events::UPDATE_CONNECTION;

// Shared with the transport threads, which sit below the connection.
using transport::ClientEvents;
using transport::SERVER_MESSAGE;
using transport::SocketError;
using transport::Timings;
namespace loggers = transport::loggers;

}  // namespace korvalith::client::connection
