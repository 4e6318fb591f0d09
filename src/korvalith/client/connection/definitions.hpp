#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvalith/util/event_flag.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith::net {
class TlsSocket;
}
namespace korvalith::client::transport {
class PriorityQueue;
}

namespace korvalith::client::connection {

// Connection state records. A state change replaces the whole record. `timings` holds one
// monotonic clock reading (seconds) per state entered since the attempt began.

struct Disconnected {
  std::string reason;

  std::string to_string() const;

  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};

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

// socket, write_queue and closed_event are shared with the attempt's writing and listening
// threads; the record only refers to them.
struct Connected {
  std::shared_ptr<net::TlsSocket> socket;
  std::shared_ptr<transport::PriorityQueue> write_queue;
  std::shared_ptr<korvalith::EventFlag> closed_event;
  std::string connection_id;
  std::vector<double> timings;
  std::int64_t heartbeat_interval = 0;

  friend bool operator==(const Connected&, const Connected&) = default;
};

// The six fields of Connected in the same order, then the account id.
struct Handshaked {
  std::shared_ptr<net::TlsSocket> socket;
  std::shared_ptr<transport::PriorityQueue> write_queue;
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

// Posted by the writing and listening threads with "socket_error".
struct SocketError {
  std::string reason;
  std::string source;  // "writing thread" or "listening thread"
  std::string connection_id;
  double retry_interval = 0;  // seconds before the next attempt

  std::string to_string() const;

  friend bool operator==(const SocketError&, const SocketError&) = default;
};

// Waits and time-outs of the connection, in seconds unless named _MS. The agent is given one
// and hands each thread of an attempt the values it needs. The defaults are the ones the
// application runs with; only tests give shorter ones.
struct Timings {
  double UNABLE_TO_CONNECT_SERVICE_DISCOVERY = 5;
  double UNABLE_TO_CONNECT = 3;
  double HEARTBEAT_TIMEOUT = 5;
  double CONNECTING_TIMEOUT = 10;  // the connect thread's; three times it limits the connect phase
  double SOCKET_ERROR = 1;
  double SERVER_ERROR = 10;
  double SOCKET_WRITE_ERROR = 10;
  // Request time-outs of the two discovery engines.
  double REQUESTS_DISCOVERY_TIMEOUT = 6;
  double PYCURL_DISCOVERY_TIMEOUT = 12;
  // Fixed, not given: no wait, and a limit no test needs to shorten.
  static constexpr int DONT_RECONNECT = -1;  // no further attempt; 0 means "at once"
  static constexpr int WRITE_DELAY_WARNING_MS = 200;

  friend bool operator==(const Timings&, const Timings&) = default;
};

// The server socket is always wrapped in TLS.
inline constexpr bool SSL_ENABLED = true;
// Event of each server message, from the listening thread to the client and, after the
// hand-shake, the topic the client publishes it on.
inline constexpr const char* SERVER_MESSAGE = "server_message";
// Topic of every new Connection status; the same text as the core's constant.
inline constexpr const char* UPDATE_CONNECTION = "update_connection";

// The client agent's name and event names (the Client class aliases them).
struct ClientEvents {
  ClientEvents() = delete;
  static constexpr const char* HEARTBEAT = "HEARTBEAT";  // server message type of a heartbeat
  static constexpr const char* HEARTBEAT_REMINDER = "HEARTBEAT_REMINDER";
  static constexpr const char* WAIT_OVER = "wait_over";
  static constexpr const char* SERVICE_DISCOVERY = "service_discovery";
  static constexpr const char* SERVICE_DISCOVERY_FAIL = "service_discovery_fail";
  static constexpr const char* CONNECTING_COMPLETE = "connecting_complete";
  static constexpr const char* CONNECTING_REMINDER = "connecting_reminder";
  static constexpr const char* SOCKET_ERROR = "socket_error";
  static constexpr const char* name = "client";
};

// Names of the loggers of the connection side.
namespace loggers {
inline constexpr const char* CLIENT = "client";
inline constexpr const char* LIBS = "libs";
inline constexpr const char* SOCKET_WRITER = "socket_writer";
inline constexpr const char* SOCKET_LISTENER = "socket_listener";
inline constexpr const char* REQUESTS_SERVICE_DISCOVERY = "requests_service_discovery";
inline constexpr const char* PYCURL_DISCOVERY_REQUESTER = "pycurl_discovery_requester";
}  // namespace loggers

}  // namespace korvalith::client::connection
