#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "dev_service/frames.hpp"
#include "dev_service/service_impl.hpp"

namespace korvalith::dev_service {

namespace {

using Clock = std::chrono::steady_clock;

// The authenticate message as the client must write it: these keys, in this order.
const std::vector<std::string> kAuthenticateKeys = {
    "email",        "computerName", "clientKey", "inet",    "worldUuid", "instanceUuid",
    "connectionId", "hostname",     "username",  "version", "edition",   "clientSessionId"};

// Canonical text of a random UUID: lower-case hex in groups 8-4-4-4-12, version 4, RFC variant.
bool is_uuid4_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool is_ip_address(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Empty when the message keeps every rule, else what it breaks.
std::string authenticate_violation(const Json& payload) {
  if (!payload.is_object()) return "authenticate payload is not an object";
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  if (keys != kAuthenticateKeys) {
    std::string got;
    for (const auto& k : keys) got += (got.empty() ? "" : ",") + k;
    return "authenticate keys are not the twelve in order: " + got;
  }
  for (const char* key : {"email", "clientKey", "inet", "connectionId", "hostname", "username", "version",
                          "edition", "clientSessionId"})
    if (!payload[key].is_string()) return std::string("authenticate \"") + key + "\" is not a text";
  for (const char* key : {"computerName", "worldUuid", "instanceUuid"})
    if (!payload[key].is_string() && !payload[key].is_null())
      return std::string("authenticate \"") + key + "\" is neither a text nor null";
  for (const char* key : {"connectionId", "clientSessionId"})
    if (!is_uuid4_text(payload[key].get<std::string>()))
      return std::string("authenticate \"") + key + "\" is not a UUID text";
  if (!is_ip_address(payload["inet"].get<std::string>())) return "authenticate \"inet\" is not an IP address";
  return {};
}

class Session {
 public:
  Session(DevService::Impl& impl, TlsConnection& connection, int id,
          const std::shared_ptr<LiveConnection>& live)
      : impl_(impl), connection_(connection), id_(id), live_(live) {
    std::lock_guard lock(impl_.mutex);
    behaviour_ = impl_.behaviour;
  }

  void run() {
    std::string error;
    if (!connection_.accept(error)) {
      protocol_error("TLS hand-shake failed: " + error);
      return;
    }
    if (behaviour_.stage == Stage::on_connect && misbehave()) return;
    if (!silent_) send("authentication", Json::object());
    auto interval = std::chrono::duration<double>(impl_.options.heartbeat_interval);
    auto last_heartbeat = Clock::now();
    for (;;) {
      while (auto command = live_->pop()) {
        if (command->kind == Command::close_abruptly) return connection_.shutdown_socket();
        connection_.write_all(command->bytes);
      }
      if (!silent_ && Clock::now() - last_heartbeat >= interval) {
        send("HEARTBEAT", Json::array());
        last_heartbeat = Clock::now();
      }
      if (!connection_.wait_readable(20)) continue;
      Frame frame;
      try {
        frame = read_frame(connection_);
      } catch (const ProtocolViolation& e) {
        protocol_error(e.what());
        return connection_.shutdown_socket();
      }
      impl_.locked([&] {
        impl_.messages.push_back(ReceivedMessage{id_, frame.type, frame.payload, frame.body});
      });
      if (frame.type == "authenticate") {
        if (authenticate(frame.payload)) return;
      } else if (frame.type == "HEARTBEAT" && frame.payload != Json::array()) {
        protocol_error("HEARTBEAT payload is not []: " + frame.payload.dump());
      } else if (!authenticated_ && frame.type != "HEARTBEAT") {
        protocol_error("'" + frame.type + "' before authentication");
      }
    }
  }

 private:
  void send(const std::string& type, const Json& payload) {
    connection_.write_all(encode_frame(type, payload));
  }

  // Records what this connection broke, prefixed with the connection.
  void protocol_error(const std::string& text) {
    impl_.record_protocol_error("connection " + std::to_string(id_) + ": " + text);
  }

  // True when the session ends here.
  bool misbehave() {
    switch (behaviour_.kind) {
      case Misbehaviour::none:
      case Misbehaviour::refuse_authentication: return false;
      case Misbehaviour::error_message:
        send("error", Json{{"message", behaviour_.error_message}});
        return false;
      case Misbehaviour::abrupt_close: connection_.shutdown_socket(); return true;
      case Misbehaviour::silence: silent_ = true; return false;
      case Misbehaviour::bad_header: connection_.write_all(std::string("HTTP/1\r\n", 8)); return false;
      case Misbehaviour::bad_json: connection_.write_all(make_header(9) + "{not json"); return false;
    }
    return false;
  }

  // True when the session ends here.
  bool authenticate(const Json& payload) {
    if (authenticated_) {
      protocol_error("second authenticate");
      return false;
    }
    std::string violation = authenticate_violation(payload);
    std::string reason;
    if (!violation.empty()) {
      protocol_error(violation);
      reason = "malformed authenticate message: " + violation;
    } else if (behaviour_.kind == Misbehaviour::refuse_authentication) {
      reason = behaviour_.refusal_message;
    } else {
      const auto& o = impl_.options;
      std::string email = payload["email"].get<std::string>();
      bool email_ok =
          email == o.email ||
          (o.key_only_email && (email == *o.key_only_email || email == "Id " + std::to_string(o.account_id)));
      if (!email_ok || payload["clientKey"].get<std::string>() != o.client_key)
        reason = behaviour_.refusal_message;
    }
    bool accepted = reason.empty();
    impl_.locked([&] {
      impl_.auth_attempts.push_back(AuthAttempt{id_, accepted, reason, payload});
      if (accepted) ++impl_.handshakes;
    });
    if (!accepted) {
      send("authenticate.response", Json{{"success", false}, {"errorMessage", reason}});
      return false;
    }
    authenticated_ = true;
    send("authenticate.response",
         Json{{"success", true}, {"accountId", impl_.options.account_id}, {"id", impl_.options.computer_id}});
    if (impl_.options.ask_system_info_on_handshake) send("discover.systemInfo", Json::object());
    return behaviour_.stage == Stage::after_handshake && misbehave();
  }

  DevService::Impl& impl_;
  TlsConnection& connection_;
  int id_;
  std::shared_ptr<LiveConnection> live_;
  Behaviour behaviour_;
  bool silent_ = false;
  bool authenticated_ = false;
};

}  // namespace

void serve_connection(DevService::Impl& impl, TlsConnection& connection, int id,
                      const std::shared_ptr<LiveConnection>& live) {
  try {
    Session(impl, connection, id, live).run();
  } catch (const PeerClosed&) {}
}

}  // namespace korvalith::dev_service
