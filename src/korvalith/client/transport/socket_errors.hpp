#pragma once

#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/util/errors.hpp"

namespace korvalith::client::transport {

// Nothing came from the server for longer than the heartbeat time-out.
class HeartbeatError : public Error {
 public:
  using Error::Error;
  int RETRY_INTERVAL = connection::Timings::HEARTBEAT_TIMEOUT;
};

// The socket was closed here, reset or closed by the peer: an expected end of a connection.
class SocketClosedError : public Error {
 public:
  using Error::Error;
  int RETRY_INTERVAL = connection::Timings::SOCKET_ERROR;
};

// A send made no progress for as long as the heartbeat time-out: the server stopped reading.
class WriteTimeoutError : public Error {
 public:
  using Error::Error;
};

// True once the socket was closed locally (its descriptor reads -1).
template <class Socket>
bool is_socket_not_ok(const Socket& sock) {
  return sock.fileno() == -1;
}

}  // namespace korvalith::client::transport
