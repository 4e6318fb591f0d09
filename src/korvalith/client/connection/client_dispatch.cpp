// Construction, start and the one dispatch chain of the Client agent.

#include <cctype>

#include <boost/version.hpp>

#include "korvalith/client/connection/client.hpp"
#include "korvalith/defs/core_events.hpp"
#include "korvalith/pycurl_util/pycurl_util.hpp"
#include "korvalith/util/mapping.hpp"
#include "korvalith/util/text.hpp"
#include "korvalith/util/uuid.hpp"

namespace korvalith::client::connection {

namespace {

std::string boost_version_text() {
  return std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
         std::to_string(BOOST_VERSION % 100);
}

}  // namespace

Client::Client(std::shared_ptr<world::World> world, std::shared_ptr<world::SystemInfo> system_info,
               std::shared_ptr<defs::MainLoopQueue> main_loop_queue,
               std::shared_ptr<world::HttpConfig> http_config, std::shared_ptr<defs::UrlFactory> url_factory,
               std::shared_ptr<defs::RequestHeaders> service_discovery_headers,
               std::shared_ptr<defs::ServiceDiscoveryParams> service_discovery_params,
               std::shared_ptr<paths::LogsDir> /*logs_dir: one of the injected keys, not used*/,
               std::shared_ptr<world::OverrideServerAddress> override_server_address,
               std::shared_ptr<defs::ServerProtocolLogFile> server_protocol_logfile,
               std::shared_ptr<Timings> timings)
    : system_info_(std::move(system_info)),
      main_loop_queue_(std::move(main_loop_queue)),
      http_config_(std::move(http_config)),
      account_(world->configuration.account),
      computer_name_(world->configuration.computer.name),
      world_id_(world->configuration.world_id),
      instance_id_(world->state.instance_id),
      url_factory_(std::move(url_factory)),
      service_discovery_headers_(std::move(service_discovery_headers)),
      service_discovery_params_(std::move(service_discovery_params)),
      override_server_address_(std::move(override_server_address)),
      client_session_(uuid4()),
      logger_(logs::logger(loggers::CLIENT)),
      timings_(*timings),
      state_(Disconnected{"just started"}) {
  logger_->info("CLIENT SESSION ID --> %s", client_session_);

  auto libs = logs::logger(loggers::LIBS);
  libs->debug("requests v%s", boost_version_text());
  libs->debug("pycurl %s", pycurl_util::version());
  libs->debug("pycurl info %s", pycurl_util::version_info());

  protocol_logwriter_ = transport::noop_protocol_log_writer;
  const std::string logfile = server_protocol_logfile ? server_protocol_logfile->path : std::string();
  if (!logfile.empty()) {
    try {
      protocol_logwriter_ = transport::ProtocolLogWriter(logfile);
    } catch (const OsError& error) {
      logger_->exception("Protocol logwriter; %s", error.what());
    }
  }
}

void Client::before() {
  core_ = channel("core");
  schedule_ = channel(actors::ScheduleAgent::name);
  state_ = Disconnected{"just started"};
  send_self(WAIT_OVER, disconnects_, 0.1);
  pubsub_ = channel("pubsub");
  pubsub_.send("subscribe", std::string(defs::core_events::UPDATE_ACCOUNT));
  pubsub_.send("subscribe", std::string(defs::core_events::SEND_SERVER));
  pubsub_.send("subscribe", std::string(defs::core_events::HTTP_CONFIG_UPDATE));
  update_connection(
      world::Connection{world::ClientStatus::disconnected, std::nullopt, Json{{"reason", "just started"}}});
}

void Client::receive(const std::string& event, const Payload& payload) {
  if (event == defs::core_events::UPDATE_ACCOUNT) {
    update_account(payload_as<std::shared_ptr<world::Account>>(payload));
  } else if (event == defs::core_events::HTTP_CONFIG_UPDATE) {
    update_http_config(payload_as<std::shared_ptr<world::HttpConfig>>(payload));
  } else if (event == defs::core_events::REQUEST_CONNECT) {
    to_disconnected(payload_as<std::string>(payload), 0);
  } else if (event == defs::core_events::REQUEST_DISCONNECT) {
    to_disconnected(payload_as<std::string>(payload), Timings::DONT_RECONNECT);
  } else if (event == HEARTBEAT_REMINDER) {
    heartbeat_reminder(payload);
  } else if (event == SOCKET_ERROR) {
    socket_error(payload);
  } else if (event == SERVER_MESSAGE) {
    server_message(payload);
  } else if (event == SERVICE_DISCOVERY) {
    service_discovery(payload_as<ServiceDiscoveryPayload>(payload));
  } else if (event == SERVICE_DISCOVERY_FAIL) {
    service_discovery_fail(payload);
  } else if (event == CONNECTING_REMINDER) {
    connecting_reminder(payload);
  } else if (event == CONNECTING_COMPLETE) {
    connecting_complete(payload);
  } else if (std::holds_alternative<Disconnected>(state_)) {
    receive_disconnected(event, payload);
  } else if (std::holds_alternative<Handshaked>(state_)) {
    receive_handshaked(event, payload);
  } else {
    unhandled(event, payload);
  }
}

void Client::receive_disconnected(const std::string& event, const Payload& payload) {
  if (event == WAIT_OVER) {
    if (payload.has_value() && payload_as<std::uint64_t>(payload) != disconnects_) {
      logger_->debug("... reconnect of an earlier disconnect dropped");
      return;
    }
    wait_over();
  } else {
    unhandled(event, payload);
  }
}

void Client::receive_handshaked(const std::string& event, const Payload& payload) {
  if (event == defs::core_events::SEND_SERVER) {
    const Json& request = payload_as<Json>(payload);
    auto [server_event, server_payload] = undict_ref(request, "event", "payload");
    if (const auto* shared = std::any_cast<SharedJson>(&payload)) {
      // A shared request's payload goes to the queue shared too, so an answer prepared once is
      // never copied on its way to the writer.
      send_server(server_event.get().get<std::string>(), SharedJson(*shared, &server_payload.get()));
    } else {
      send_server(server_event.get().get<std::string>(), server_payload);
    }
  } else {
    unhandled(event, payload);
  }
}

void Client::unhandled(const std::string& event, const Payload& /*payload*/) {
  logger_->warning("client -> %s unhandled '%s'", state_name(), event);
}

void Client::update_connection(const Payload& connection) {
  payload_as<world::Connection>(connection);
  pubsub_.send("publish", actors::Publish{UPDATE_CONNECTION, connection});
}

void Client::log_to_gui(const std::string& code, const std::string& msg) {
  core_.send(defs::core_events::LOG_TO_GUI, world::GuiLog{world::gui_log_event_by_name(code), msg});
}

void Client::update_account(const std::shared_ptr<world::Account>& account) {
  const bool differ =
      account->email() != account_->email() || account->client_key() != account_->client_key();
  if (differ) to_disconnected(std::string("account settings changed"), 0);
  account_ = account;
}

void Client::update_http_config(const std::shared_ptr<world::HttpConfig>& http_config) {
  const bool ssl_verify_changed = http_config->ssl_verify != http_config_->ssl_verify;
  const bool proxy_changed =
      world::proxy_to_string(http_config->proxy) != world::proxy_to_string(http_config_->proxy);
  http_config_ = http_config;
  if (ssl_verify_changed || proxy_changed) to_disconnected(std::string("HTTP configuration changed"), 0);
}

std::string Client::state_name() const { return ascii_upper(connection::state_name(state_)); }

}  // namespace korvalith::client::connection
