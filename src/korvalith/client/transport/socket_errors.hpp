#pragma once

#include "korvalith/client/transport/definitions.hpp"
#include "korvalith/util/errors.hpp"

namespace korvalith::client::transport {

// Nothing came from the server for longer than the heartbeat time-out. RETRY_INTERVAL is the
// application's wait after it; the listening thread reports the wait it was given.
class HeartbeatError : public Error {
 public:
  using Error::Error;
  double RETRY_INTERVAL = Timings{}.HEARTBEAT_TIMEOUT;
};

// The socket was closed here, reset or closed by the peer: an expected end of a connection.
class SocketClosedError : public Error {
 public:
  using Error::Error;
  double RETRY_INTERVAL = Timings{}.SOCKET_ERROR;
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
