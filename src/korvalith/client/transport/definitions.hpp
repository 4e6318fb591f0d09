#pragma once

#include <string>

namespace korvalith::client::transport {

// Records, waits and names the connection's threads share with the client agent above them.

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

// Event of each server message, from the listening thread to the client and, after the
// hand-shake, the topic the client publishes it on.
inline constexpr const char* SERVER_MESSAGE = "server_message";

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

}  // namespace korvalith::client::transport
