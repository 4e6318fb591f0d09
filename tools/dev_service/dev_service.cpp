#include "dev_service/dev_service.hpp"

#include <unistd.h>

#include <random>

#include "dev_service/frames.hpp"
#include "dev_service/service_impl.hpp"

namespace korvalith::dev_service {

namespace {

std::filesystem::path private_temp_dir() {
  std::random_device random;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto dir =
        base / ("korvalith-dev-service-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    if (std::filesystem::create_directory(dir)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      return dir;
    }
  }
}

template <class Pred>
bool wait(const DevService::Impl& impl, std::chrono::milliseconds timeout, Pred pred) {
  std::unique_lock lock(impl.mutex);
  return impl.changed.wait_for(lock, timeout, pred);
}

}  // namespace

DevService::DevService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.dir.empty()) {
    impl_->dir = private_temp_dir();
    impl_->own_dir = true;
  } else {
    impl_->dir = impl_->options.dir;
    std::filesystem::create_directories(impl_->dir);
  }
  impl_->ca = std::make_unique<CertificateAuthority>(impl_->dir);
  auto leaf = impl_->ca->issue("dev-service", "127.0.0.1", {"localhost"}, {"127.0.0.1"});
  impl_->tls = std::make_unique<TlsContext>(leaf.cert_file, leaf.key_file);
  impl_->server_cert_file = leaf.cert_file;
  impl_->http_port = impl_->options.http_port;
  impl_->connection_port = impl_->options.connection_port;
}

DevService::~DevService() {
  stop();
  if (impl_->own_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->dir, ignored);
  }
}

void DevService::start() {
  std::lock_guard lifecycle(impl_->lifecycle);
  if (impl_->http_listener) return;
  Impl& impl = *impl_;
  impl.http_sessions = std::make_unique<SessionThreads>();
  impl.connection_sessions = std::make_unique<SessionThreads>();
  impl.http_listener = std::make_unique<Listener>(impl.http_port);
  impl.connection_listener = std::make_unique<Listener>(impl.connection_port);
  impl.http_port = impl.http_listener->port();
  impl.connection_port = impl.connection_listener->port();

  SessionThreads* http_sessions = impl.http_sessions.get();
  impl.http_listener->start([&impl, http_sessions](int fd) {
    auto connection = std::make_shared<TlsConnection>(fd, *impl.tls);
    http_sessions->run(connection, [&impl, connection] { serve_http(impl, *connection); });
  });
  SessionThreads* connection_sessions = impl.connection_sessions.get();
  impl.connection_listener->start([&impl, connection_sessions](int fd) {
    auto connection = std::make_shared<TlsConnection>(fd, *impl.tls);
    auto live = std::make_shared<LiveConnection>();
    int id = impl.locked([&] {
      int n = ++impl.connections_accepted;
      impl.live[n] = live;
      return n;
    });
    connection_sessions->run(connection, [&impl, connection, id, live] {
      serve_connection(impl, *connection, id, live);
      connection->shutdown_socket();
      impl.locked([&] { return impl.live.erase(id); });
    });
  });
}

void DevService::stop() {
  std::lock_guard lifecycle(impl_->lifecycle);
  Impl& impl = *impl_;
  if (!impl.http_listener) return;
  impl.http_listener->stop();
  impl.connection_listener->stop();
  impl.http_sessions->stop_all();
  impl.connection_sessions->stop_all();
  impl.http_listener.reset();
  impl.connection_listener.reset();
  impl.http_sessions.reset();
  impl.connection_sessions.reset();
  impl.locked([&] { impl.live.clear(); });
}

std::string DevService::base_url() const { return "https://127.0.0.1:" + std::to_string(http_port()); }
std::filesystem::path DevService::ca_file() const { return impl_->ca->ca_file(); }
std::filesystem::path DevService::server_cert_file() const { return impl_->server_cert_file; }
uint16_t DevService::http_port() const {
  std::lock_guard lifecycle(impl_->lifecycle);
  return impl_->http_port;
}
uint16_t DevService::connection_port() const {
  std::lock_guard lifecycle(impl_->lifecycle);
  return impl_->connection_port;
}
const Options& DevService::options() const { return impl_->options; }

void DevService::set_behaviour(Behaviour behaviour) {
  impl_->locked([&] { impl_->behaviour = std::move(behaviour); });
}
void DevService::set_discovery(DiscoveryBehaviour behaviour) {
  impl_->locked([&] { impl_->discovery = behaviour; });
}
void DevService::set_discovery_reply(std::optional<std::pair<int, std::string>> reply) {
  impl_->locked([&] { impl_->discovery_reply = std::move(reply); });
}
void DevService::set_discovery_target(std::string host, Json port) {
  impl_->locked([&] { impl_->discovery_target = std::make_pair(std::move(host), std::move(port)); });
}

namespace {
int push_all(DevService::Impl& impl, const Command& command) {
  std::lock_guard lock(impl.mutex);
  for (auto& [id, live] : impl.live) live->push(command);
  return static_cast<int>(impl.live.size());
}
}  // namespace

int DevService::ask_system_info() { return send_message("discover.systemInfo", Json::object()); }
int DevService::send_message(const std::string& type, const Json& payload) {
  return push_all(*impl_, Command{Command::send_bytes, encode_frame(type, payload)});
}
int DevService::send_error(const std::string& message) {
  return send_message("error", Json{{"message", message}});
}
int DevService::close_connections() { return push_all(*impl_, Command{Command::close_abruptly, {}}); }

std::vector<HttpRequest> DevService::http_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->http_requests;
}
std::vector<ReceivedMessage> DevService::messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}
std::vector<AuthAttempt> DevService::auth_attempts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->auth_attempts;
}
std::vector<Upload> DevService::uploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uploads;
}
std::vector<std::string> DevService::protocol_errors() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->protocol_errors;
}
int DevService::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections_accepted;
}
int DevService::connections_open() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->live.size());
}
int DevService::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::optional<ReceivedMessage> DevService::wait_for_message(const std::string& type,
                                                            std::chrono::milliseconds timeout,
                                                            size_t skip) const {
  std::optional<ReceivedMessage> found;
  wait(*impl_, timeout, [&] {
    size_t seen = 0;
    for (const auto& m : impl_->messages) {
      if (m.type != type) continue;
      if (seen++ == skip) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool DevService::wait_for_handshakes(int count, std::chrono::milliseconds timeout) const {
  return wait(*impl_, timeout, [&] { return impl_->handshakes >= count; });
}
bool DevService::wait_for_connections(int count, std::chrono::milliseconds timeout) const {
  return wait(*impl_, timeout, [&] { return impl_->connections_accepted >= count; });
}
bool DevService::wait_for_http_requests(size_t count, std::chrono::milliseconds timeout) const {
  return wait(*impl_, timeout, [&] { return impl_->http_requests.size() >= count; });
}
bool DevService::wait_for_protocol_errors(size_t count, std::chrono::milliseconds timeout) const {
  return wait(*impl_, timeout, [&] { return impl_->protocol_errors.size() >= count; });
}

}  // namespace korvalith::dev_service
