#pragma once

// Inside of DevService, shared by its HTTP and connection servers.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <type_traits>

#include "dev_service/certificates.hpp"
#include "dev_service/dev_service.hpp"
#include "dev_service/tls_server.hpp"

namespace korvalith::dev_service {

// What a test asks of one open connection; its serving thread carries it out.
struct Command {
  enum Kind { send_bytes, close_abruptly } kind;
  std::string bytes;
};

struct LiveConnection {
  std::mutex mutex;
  std::deque<Command> commands;
  void push(Command command) {
    std::lock_guard lock(mutex);
    commands.push_back(std::move(command));
  }
  std::optional<Command> pop() {
    std::lock_guard lock(mutex);
    if (commands.empty()) return std::nullopt;
    Command c = std::move(commands.front());
    commands.pop_front();
    return c;
  }
};

struct DevService::Impl {
  Options options;
  std::filesystem::path dir;
  bool own_dir = false;
  std::unique_ptr<CertificateAuthority> ca;
  std::unique_ptr<TlsContext> tls;
  std::filesystem::path server_cert_file;

  std::mutex lifecycle;  // start and stop
  std::unique_ptr<Listener> http_listener;
  std::unique_ptr<Listener> connection_listener;
  std::unique_ptr<SessionThreads> http_sessions;
  std::unique_ptr<SessionThreads> connection_sessions;
  uint16_t http_port = 0;
  uint16_t connection_port = 0;

  mutable std::mutex mutex;  // everything below
  mutable std::condition_variable changed;
  Behaviour behaviour;
  DiscoveryBehaviour discovery = DiscoveryBehaviour::normal;
  std::optional<std::pair<int, std::string>> discovery_reply;
  std::optional<std::pair<std::string, Json>> discovery_target;
  std::vector<HttpRequest> http_requests;
  std::vector<ReceivedMessage> messages;
  std::vector<AuthAttempt> auth_attempts;
  std::vector<Upload> uploads;
  std::vector<std::string> protocol_errors;
  int connections_accepted = 0;
  int handshakes = 0;
  std::map<int, std::shared_ptr<LiveConnection>> live;

  // Runs f under the mutex, then wakes the waiters; gives what f gives.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex);
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      changed.notify_all();
    } else {
      auto result = f();
      changed.notify_all();
      return result;
    }
  }
  void record_protocol_error(std::string text) {
    locked([&] { protocol_errors.push_back(std::move(text)); });
  }
};

// One HTTPS exchange on an accepted connection.
void serve_http(DevService::Impl& impl, TlsConnection& connection);
// One framed connection from TLS hand-shake to close.
void serve_connection(DevService::Impl& impl, TlsConnection& connection, int id,
                      const std::shared_ptr<LiveConnection>& live);

}  // namespace korvalith::dev_service
