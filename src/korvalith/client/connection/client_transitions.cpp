// The five state transitions: log, user-interface line, new state record, published status.

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "korvalith/client/connection/client.hpp"
#include "korvalith/client/connection/service_discovery.hpp"
#include "korvalith/client/transport/send_queue.hpp"
#include "korvalith/client/transport/writer.hpp"
#include "korvalith/client/transport/timing.hpp"
#include "korvalith/defs/core_events.hpp"
#include "korvalith/util/clocks.hpp"
#include "korvalith/util/escape.hpp"
#include "korvalith/util/event_flag.hpp"
#include "korvalith/util/json.hpp"
#include "korvalith/util/text.hpp"
#include "korvalith/net/tls_socket.hpp"

namespace korvalith::client::connection {

namespace {

// A JSON value from the discovery reply as the user reads it, control characters escaped.
std::string shown(const Json& value) { return escape_controls(json_text(value, FlagSpelling::json)); }

std::vector<double> stamped(std::vector<double> timings) {
  timings.push_back(monotonic());
  return timings;
}

}  // namespace

void Client::to_disconnected(const std::optional<std::string>& reason, double wait) {
  const std::string previous = state_name();
  // The reason may quote a peer (a server error message, a refusal); the published status
  // keeps it as it came.
  const std::string reason_text = escape_controls(text_or_none(reason));
  if (std::holds_alternative<Disconnected>(state_)) {
    logger_->info("%s --> DISCONNECTED: %s", previous, reason_text);
  } else {
    const auto [connection_id, timings] = std::visit(
        [](const auto& state) -> std::pair<std::string, std::vector<double>> {
          if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Disconnected>) {
            return {};
          } else {
            return {state.connection_id, state.timings};
          }
        },
        state_);
    const std::string uptime = format_duration(monotonic() - timings.front());
    logger_->info("C-%s %s --> DISCONNECTED: %s", connection_id, previous, reason_text);
    logger_->info("C-%s uptime %s, %s", connection_id, uptime, transport::format_timings(timings));
    log_to_gui("CLIENT_DISCONNECTED", fmt::format("Disconnected after {}; {}.", uptime, reason_text));

    auto teardown = [&](const auto& state) {
      state.closed_event->set();
      try {
        const double start = perf_counter();
        state.socket->close();
        logger_->info("C-%s socket orderly shutdown in %dms", connection_id,
                      transport::ms_since(start, perf_counter()));
      } catch (const std::exception& error) {
        logger_->exception("%s", error.what());
      }
      state.writer->shutdown(reason_text);
    };
    if (const auto* connected = std::get_if<Connected>(&state_)) teardown(*connected);
    if (const auto* handshaked = std::get_if<Handshaked>(&state_)) teardown(*handshaked);
  }

  state_ = Disconnected{reason_text};
  ++disconnects_;
  update_connection(world::Connection{world::ClientStatus::disconnected, std::nullopt,
                                      Json{{"reason", reason ? Json(*reason) : Json(nullptr)}}});
  if (wait == Timings::DONT_RECONNECT) {
    main_loop_queue_->put(Disconnected{"Disconnected and not scheduled to reconnect."});
    logger_->debug("reconnect not requested");
  } else {
    logger_->debug("... reconnecting in %dms", static_cast<int>(wait * 1000));
    send_self(WAIT_OVER, disconnects_, wait);
  }
}

void Client::to_service_discovery(const std::string& address, const std::string& connection_id,
                                  const std::optional<world::Proxy>& proxy) {
  if (!std::holds_alternative<Disconnected>(state_))
    throw AssertionError("to_service_discovery outside DISCONNECTED");
  state_ = ServiceDiscovery{address, connection_id, {monotonic()}};
  logger_->info("DISCONNECTED --> SERVICE_DISCOVERY, %s", address);
  logger_->debug("proxy_settings %s", world::proxy_str_redacted(proxy));
  std::string text = fmt::format("Finding server with {}", url_netloc(address));
  text += proxy ? fmt::format(" using {} proxy.", proxy->type) : std::string(".");
  log_to_gui("CLIENT_FINDING_SERVER", text);
  update_connection(
      world::Connection{world::ClientStatus::service_discovery, std::nullopt, Json{{"server", address}}});
}

void Client::to_connecting(const ServiceDiscoveryPayload& service_discovery,
                           const std::optional<world::Proxy>& proxy) {
  const auto* current = std::get_if<ServiceDiscovery>(&state_);
  if (current == nullptr) throw AssertionError("to_connecting outside SERVICEDISCOVERY");
  const Json& address = service_discovery.address;
  const Json& port = service_discovery.port;
  const Json remote_address = service_discovery.remote_address.value_or(Json(nullptr));
  const std::string& connection_id = service_discovery.connection_id;
  logger_->info("SERVICE_DISCOVERY -> CONNECTING %s", connection_id);
  const std::string proxy_part = proxy ? fmt::format(" using {} proxy", proxy->type) : std::string();
  log_to_gui("CLIENT_CONNECTING", fmt::format("Connecting {} -> {}:{}{}.", shown(remote_address),
                                              shown(address), shown(port), proxy_part));
  state_ = Connecting{connection_id, stamped(current->timings), service_discovery};
  update_connection(
      world::Connection{world::ClientStatus::connecting, std::nullopt,
                        Json{{"address", Json::array({address, port})}, {"remote_address", remote_address}}});
}

void Client::to_connected(std::shared_ptr<net::TlsSocket> sock, const Heartbeat& heartbeat,
                          const Json& remote_address, const net::Endpoint& endpoint_address) {
  const auto* current = std::get_if<Connecting>(&state_);
  if (current == nullptr) throw AssertionError("to_connected outside CONNECTING");
  const std::string connection_id = current->connection_id;
  const std::string local_address = sock->local_address().host;
  const int local_port = sock->local_address().port;
  const std::string& peer_address = endpoint_address.host;
  const int peer_port = endpoint_address.port;
  logger_->info("C-%s CONNECTING --> CONNECTED %s:%s <-> %s:%s", connection_id, local_address,
                std::to_string(local_port), peer_address, std::to_string(peer_port));
  log_to_gui("CLIENT_CONNECTED",
             fmt::format("Connected {} -> {}:{}.", shown(remote_address), peer_address, peer_port));
  auto closed_event = std::make_shared<EventFlag>();
  auto writer = std::make_shared<transport::ServerWriter>(
      sock, closed_event, transport::make_server_send_queue(), connection_id,
      static_cast<double>(heartbeat.timeout),
      context().system_ref.get_mailbox(context().agent_ref, "sender-mailbox-for-client-" + connection_id),
      protocol_logwriter_, timings_.SOCKET_WRITE_ERROR);
  state_ =
      Connected{sock, writer, closed_event, connection_id, stamped(current->timings), heartbeat.interval};
  update_connection(world::Connection{world::ClientStatus::connected, std::nullopt,
                                      Json{{"address", Json::array({peer_address, peer_port})},
                                           {"local_address", Json::array({local_address, local_port})},
                                           {"remote_address", remote_address}}});
}

void Client::to_handshaked(std::int64_t account_id, std::int64_t computer_id) {
  const auto* current = std::get_if<Connected>(&state_);
  if (current == nullptr) throw AssertionError("to_handshaked outside CONNECTED");
  const auto account = account_;
  const std::string computer_name = ascii_upper(computer_name_);
  const auto email = account->email();
  const std::string message = fmt::format("Account email {}. Account id {}", text_or_none(email), account_id);
  logger_->info("CONNECTED --> HANDSHAKED %s", message);
  logger_->info("Computer %s id %s", computer_name, std::to_string(computer_id));
  log_to_gui("CLIENT_HANDSHAKED", fmt::format("Authenticated. {}.", message));
  log_to_gui("CLIENT_HANDSHAKED",
             fmt::format("Computer name {}. Computer id {}.", computer_name, computer_id));
  state_ = Handshaked{current->socket,
                      current->writer,
                      current->closed_event,
                      current->connection_id,
                      stamped(current->timings),
                      current->heartbeat_interval,
                      account_id};
  update_connection(world::Connection{world::ClientStatus::handshaked, account_id,
                                      Json{{"account_id", account_id}, {"computer_id", computer_id}}});

  const bool new_computer_id = account->computer_id() != std::optional<std::int64_t>(computer_id);
  const bool unknown_email = email == world::AUTH_WITH_CLIENT_KEY_EMAIL;
  if (new_computer_id || unknown_email) {
    auto copy = account->clone();
    if (new_computer_id) copy->set_computer_id(computer_id);
    if (unknown_email) copy->set_email(fmt::format("Id {}", account_id));
    core_.send(defs::core_events::UPDATE_ACCOUNT, copy);
  }
}

}  // namespace korvalith::client::connection
