#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dev_service/dev_service.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith::test {

// A bare framed-connection client for testing the development service itself: it speaks the
// frames directly over a verified TLS socket.
class DevServiceClient {
 public:
  explicit DevServiceClient(const dev_service::DevService& service, double timeout = 5.0);

  void send(const std::string& type, const Json& payload);
  void send_raw(const std::string& bytes);
  // The next frame; HEARTBEAT frames are skipped unless keep_heartbeats.
  std::pair<std::string, Json> read(bool keep_heartbeats = false);
  std::string read_raw(size_t size);
  // True when the service closed the connection (a 0-byte read or a reset) within `timeout`.
  bool closed_by_peer(double timeout);
  // True when nothing at all arrives within `timeout`.
  bool silent_for(double timeout);

  net::TlsSocket& socket() { return *socket_; }

 private:
  std::shared_ptr<net::TlsSocket> socket_;
};

// An authenticate payload with the twelve keys in order.
Json authenticate_payload(const std::string& email, const std::string& client_key);

// Connects, answers "authentication" and returns the "authenticate.response" payload.
Json handshake(DevServiceClient& client, const std::string& email, const std::string& client_key);

}  // namespace korvalith::test
