// The events of one connection attempt: start, discovery result, connect result, the connect
// limit, socket failures and heartbeats. Every handler first checks that the message belongs
// to the current attempt; a late one of an older attempt is dropped.

#include <pthread.h>

#include <csignal>
#include <thread>

#include "korvalith/client/connection/client.hpp"
#include "korvalith/client/connection/service_discovery.hpp"
#include "korvalith/client/connection/whole_number.hpp"
#include "korvalith/client/transport/connect.hpp"
#include "korvalith/client/transport/listener.hpp"
#include "korvalith/client/transport/timing.hpp"
#include "korvalith/client/transport/writer.hpp"
#include "korvalith/util/escape.hpp"
#include "korvalith/util/json.hpp"
#include "korvalith/util/text.hpp"
#include "korvalith/util/uuid.hpp"
#include "korvalith/net/tls_socket.hpp"

namespace korvalith::client::connection {

namespace {

bool text_truthy(const std::optional<std::string>& value) { return value && !value->empty(); }

// A value of the discovery reply as text, as the connect thread takes the host.
std::string host_text(const Json& value) { return json_text(value, FlagSpelling::json); }

// The same as a log line shows it, control characters escaped.
std::string shown(const Json& value) { return escape_controls(host_text(value)); }

// The connect thread takes the port as a number; a text holding one is read as one. The
// decoder has checked the discovered port; 0 fails the connect.
int port_number(const Json& port) {
  try {
    return static_cast<int>(whole_number(port, 0, 65535));
  } catch (const NotAWholeNumber&) {
    return 0;
  }
}

// Starts a thread of the attempt, never joined. A write on a socket the peer or the agent
// already closed must fail with EPIPE in that thread, not end the process with SIGPIPE.
template <class F, class... Args>
void start_daemon(F body, Args... args) {
  std::thread([body, args...]() mutable {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    body(std::move(args)...);
  }).detach();
}

}  // namespace

void Client::wait_over() {
  if (!std::holds_alternative<Disconnected>(state_)) throw AssertionError("wait_over outside DISCONNECTED");
  const std::optional<std::string> email = account_->email();
  const std::optional<std::string> client_key = account_->client_key();
  if (!text_truthy(email) || !text_truthy(client_key)) {
    std::string missing;
    if (!email) missing = "email";
    if (!client_key) missing += missing.empty() ? "client_key" : ", client_key";
    logger_->warning("Not connecting to server. Account is missing fields: %s", missing);
    main_loop_queue_->put(Disconnected{"No ClientKey. Unable to connect."});
    return;
  }
  logger_->debug("... it begins");
  const std::string url = url_factory_->get("discover", *service_discovery_params_);
  const std::string connection_id = uuid4();
  to_service_discovery(url, connection_id, http_config_->proxy);
  auto mailbox =
      context().system_ref.get_mailbox(context().agent_ref, "service-discovery-mailbox-for-client");
  const defs::RequestHeaders headers = *service_discovery_headers_;
  const world::HttpConfig http_config = *http_config_;
  if (http_config_->engine == "pycurl") {
    start_daemon(pycurl_service_discovery, url, headers, connection_id, mailbox, http_config, timings_);
  } else {
    start_daemon(requests_service_discovery, url, headers, connection_id, mailbox, http_config, timings_);
  }
}

void Client::service_discovery(const ServiceDiscoveryPayload& service_discovery) {
  Json address = service_discovery.address;
  Json port = service_discovery.port;
  const auto& [override_address, override_port] = *override_server_address_;
  if (text_truthy(override_address) && Json(*override_address) != address) {
    logger_->info("service discovery address override: %s -> %s", shown(address), *override_address);
    address = *override_address;
  }
  if (override_port && *override_port != 0 && Json(*override_port) != port) {
    logger_->info("service discovery port override: %s -> %s", shown(port), std::to_string(*override_port));
    port = *override_port;
  }
  const Json remote_address = service_discovery.remote_address.value_or(Json(nullptr));
  const std::string& connection_id = service_discovery.connection_id;
  const Heartbeat& heartbeat = service_discovery.heartbeat;
  if (!transport::check_state_connection<ServiceDiscovery>(state_, connection_id)) {
    logger_->warning("C-%s no longer in service discovery", connection_id);
    return;
  }
  logger_->info("service discovery; %s:%s v%s, heartbeat [%s, %s] %s", shown(address), shown(port),
                shown(service_discovery.version), std::to_string(heartbeat.interval),
                std::to_string(heartbeat.timeout), shown(remote_address));
  to_connecting(service_discovery, http_config_->proxy);
  auto mailbox =
      context().system_ref.get_mailbox(context().agent_ref, "listener-mailbox-for-client-" + connection_id);
  start_daemon(transport::create_socket_thread, connection_id, host_text(address), port_number(port),
               http_config_->proxy, mailbox, *http_config_, timings_.CONNECTING_TIMEOUT);
  send_self(CONNECTING_REMINDER, connection_id, timings_.CONNECTING_TIMEOUT * 3);
}

void Client::service_discovery_fail(const Payload& payload) {
  const auto& [connection_id, reason] = payload_as<std::pair<std::string, std::string>>(payload);
  if (transport::check_state_connection<ServiceDiscovery>(state_, connection_id)) {
    to_disconnected(reason, timings_.UNABLE_TO_CONNECT_SERVICE_DISCOVERY);
  } else {
    logger_->warning("C-%s no longer in service discovery", connection_id);
  }
}

void Client::connecting_complete(const Payload& payload) {
  const auto& complete = payload_as<transport::ConnectingCompletePayload>(payload);
  const std::string& connection_id = complete.connecting_id;
  logger_->debug("C-%s connecting duration %dms", connection_id, transport::ms_since(complete.start));
  if (!transport::check_state_connection<Connecting>(state_, connection_id)) {
    logger_->warning("C-%s %s", connection_id, complete.msg);
    logger_->warning("C-%s DROPPING", connection_id);
    // The dropped result is the socket's only owner: letting it go closes it.
    return;
  }
  if (!complete.success) {
    to_disconnected(complete.msg, timings_.UNABLE_TO_CONNECT);
    return;
  }
  const auto& connected_socket = std::get<transport::ConnectedSocket>(complete.ret);
  const auto socket = connected_socket.socket;
  const auto endpoint_address = connected_socket.endpoint_address;
  const Heartbeat heartbeat = std::get<Connecting>(state_).service_discovery.heartbeat;
  const Json remote_address =
      std::get<Connecting>(state_).service_discovery.remote_address.value_or(Json(nullptr));
  to_connected(socket, heartbeat, remote_address, endpoint_address);
  const auto& connected = std::get<Connected>(state_);
  auto closed_event = connected.closed_event;

  auto listener_mailbox =
      context().system_ref.get_mailbox(context().agent_ref, "listener-mailbox-for-client-" + connection_id);
  start_daemon(transport::listen, socket, closed_event, connection_id, static_cast<double>(heartbeat.timeout),
               listener_mailbox, protocol_logwriter_, timings_.HEARTBEAT_TIMEOUT, timings_.SOCKET_ERROR);
  start_daemon([](std::shared_ptr<transport::ServerWriter> writer) { writer->run(); }, connected.writer);

  if (heartbeat.interval != 0) {
    logger_->debug("C-%s heartbeat enabled with %ss interval", connection_id,
                   std::to_string(heartbeat.interval));
    send_self(HEARTBEAT_REMINDER, connection_id, static_cast<double>(heartbeat.interval));
  }
}

void Client::connecting_reminder(const Payload& payload) {
  if (transport::check_state_connection<Connecting>(state_, payload_as<std::string>(payload))) {
    to_disconnected(std::string("agent timeout tripped"), 0);
  }
}

void Client::socket_error(const Payload& payload) {
  const auto& error = payload_as<SocketError>(payload);
  const bool current = std::visit(
      [&](const auto& state) {
        if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Disconnected>) {
          return false;
        } else {
          return state.connection_id == error.connection_id;
        }
      },
      state_);
  if (!current) {
    logger_->debug("C-%s [historical] socket %s error; %s", error.connection_id, error.source, error.reason);
    return;
  }
  to_disconnected(error.reason, error.retry_interval);
}

void Client::heartbeat_reminder(const Payload& payload) {
  const std::string& connection_id = payload_as<std::string>(payload);
  std::int64_t interval = 0;
  if (const auto* connected = std::get_if<Connected>(&state_);
      connected && connected->connection_id == connection_id) {
    interval = connected->heartbeat_interval;
  } else if (const auto* handshaked = std::get_if<Handshaked>(&state_);
             handshaked && handshaked->connection_id == connection_id) {
    interval = handshaked->heartbeat_interval;
  } else {
    return;
  }
  send_server(HEARTBEAT, Json::array());
  schedule_.send(
      actors::ScheduleAgent::schedule(static_cast<double>(interval), HEARTBEAT_REMINDER, connection_id));
}

}  // namespace korvalith::client::connection
