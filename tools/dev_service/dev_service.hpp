#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalith/util/types.hpp"
#include "korvalith/world/account.hpp"

// The development service: a stand-in for the cloud service on 127.0.0.1. It serves the HTTPS
// endpoints (discovery, client key, log upload) and the framed TLS connection with the
// authentication hand-shake, records what clients send, and misbehaves on request.
namespace korvalith::dev_service {

struct Options {
  // Certificates go here; empty: a private temporary folder, removed with the service.
  std::filesystem::path dir;
  std::string email = "dev@korvalith.example";
  std::string password = "dev-password";
  std::string client_key = "dev-client-key";
  // The e-mail a key-only login sends; accepted in place of `email` with the right key. When set,
  // "Id {account_id}", the e-mail such a login learns at its hand-shake and reconnects with, is
  // accepted too.
  std::optional<std::string> key_only_email = world::AUTH_WITH_CLIENT_KEY_EMAIL;
  long account_id = 4711;
  long computer_id = 42;
  // What discovery announces.
  std::string version = "1";
  Json heartbeat = Json::array({3, 10});
  Json api = nullptr;  // left out of the reply when null
  // How often the service itself sends "HEARTBEAT" on a connection (seconds).
  double heartbeat_interval = 1.0;
  // Sends "discover.systemInfo" right after each successful hand-shake.
  bool ask_system_info_on_handshake = false;
  // 0: any free port.
  uint16_t http_port = 0;
  uint16_t connection_port = 0;
};

// How a framed connection misbehaves.
enum class Misbehaviour {
  none,
  error_message,          // sends {"type":"error","payload":{"message":...}}
  abrupt_close,           // closes the socket without TLS close_notify
  silence,                // sends nothing more, heartbeats included
  bad_header,             // sends the 8 bytes "HTTP/1\r\n"
  bad_json,               // sends a valid header and a body that is no JSON
  refuse_authentication,  // answers "authenticate" with success false
};
// When it does: right after the TLS hand-shake, instead of "authentication", or after a
// successful authentication.
enum class Stage { on_connect, after_handshake };

struct Behaviour {
  Misbehaviour kind = Misbehaviour::none;
  Stage stage = Stage::after_handshake;
  std::string error_message = "development service error";
  std::string refusal_message = "Invalid credentials";
};

enum class DiscoveryBehaviour {
  normal,
  http_500,      // status 500 with a JSON body
  malformed,     // status 200, "client" with two values
  never_answer,  // reads the request and never answers
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct ReceivedMessage {
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::string type;
  Json payload;
  std::string body;  // the frame body as received
};

struct AuthAttempt {
  int connection = 0;
  bool accepted = false;
  std::string reason;  // why it was refused
  Json payload;
};

struct Upload {
  std::string reference;
  std::string filename;
  std::string content;  // the bytes of the "logs" field
};

class DevService {
 public:
  explicit DevService(Options options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Both may be called from any thread; a stopped service may be started again (same ports).
  void start();
  void stop();

  std::string base_url() const;  // "https://127.0.0.1:{http_port}"
  std::filesystem::path ca_file() const;
  std::filesystem::path server_cert_file() const;  // the certificate both servers present
  uint16_t http_port() const;
  uint16_t connection_port() const;
  const Options& options() const;

  // Settings, taking effect for the next request or connection.
  void set_behaviour(Behaviour behaviour);
  void set_discovery(DiscoveryBehaviour behaviour);
  // Replaces the discovery reply whole (status and body bytes); nullopt restores the normal one.
  void set_discovery_reply(std::optional<std::pair<int, std::string>> reply);
  // The server address and port discovery announces (default: 127.0.0.1 and connection_port()).
  void set_discovery_target(std::string host, Json port);

  // Actions on the connections open now; each returns how many connections it reached.
  int ask_system_info();  // sends "discover.systemInfo"
  int send_message(const std::string& type, const Json& payload);
  int send_error(const std::string& message);
  int close_connections();  // abruptly

  // Records.
  std::vector<HttpRequest> http_requests() const;
  std::vector<ReceivedMessage> messages() const;
  std::vector<AuthAttempt> auth_attempts() const;
  std::vector<Upload> uploads() const;
  std::vector<std::string> protocol_errors() const;  // what broke the frame or hand-shake rules
  int connections_accepted() const;
  int connections_open() const;
  int handshakes() const;

  // Wait for records; false or nullopt on time-out.
  std::optional<ReceivedMessage> wait_for_message(const std::string& type, std::chrono::milliseconds timeout,
                                                  size_t skip = 0) const;
  bool wait_for_handshakes(int count, std::chrono::milliseconds timeout) const;
  bool wait_for_connections(int count, std::chrono::milliseconds timeout) const;
  bool wait_for_http_requests(size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_protocol_errors(size_t count, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvalith::dev_service
