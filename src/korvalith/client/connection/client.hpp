#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvalith/actors/actors.hpp"
#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/client/transport/protocol_log.hpp"
#include "korvalith/defs/main_loop_queue.hpp"
#include "korvalith/defs/request_headers.hpp"
#include "korvalith/defs/server_protocol_log_file.hpp"
#include "korvalith/defs/service_discovery_params.hpp"
#include "korvalith/defs/url_factory.hpp"
#include "korvalith/inject/injector.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/net/endpoint.hpp"
#include "korvalith/paths/paths.hpp"
#include "korvalith/util/types.hpp"
#include "korvalith/world/gui_log.hpp"
#include "korvalith/world/http_config.hpp"
#include "korvalith/world/override_server_address.hpp"
#include "korvalith/world/system_info.hpp"
#include "korvalith/world/world.hpp"

namespace korvalith::client::connection {

// Owns the connection to the service's server: finds it, connects, authenticates, keeps it
// alive with heartbeats and tries again after every failure with the wait fixed for it.
class Client : public actors::SimpleAgent {
 public:
  static constexpr const char* name = ClientEvents::name;

  static constexpr const char* HEARTBEAT = ClientEvents::HEARTBEAT;
  static constexpr const char* HEARTBEAT_REMINDER = ClientEvents::HEARTBEAT_REMINDER;
  static constexpr const char* WAIT_OVER = ClientEvents::WAIT_OVER;
  static constexpr const char* SERVICE_DISCOVERY = ClientEvents::SERVICE_DISCOVERY;
  static constexpr const char* SERVICE_DISCOVERY_FAIL = ClientEvents::SERVICE_DISCOVERY_FAIL;
  static constexpr const char* CONNECTING_COMPLETE = ClientEvents::CONNECTING_COMPLETE;
  static constexpr const char* CONNECTING_REMINDER = ClientEvents::CONNECTING_REMINDER;
  static constexpr const char* SOCKET_ERROR = ClientEvents::SOCKET_ERROR;

  // The constructor's keys, in parameter order. The last, the waits, is bound to the defaults
  // by the application; tests bind shorter ones.
  using Inject =
      inject::Keys<world::World, world::SystemInfo, defs::MainLoopQueue, world::HttpConfig, defs::UrlFactory,
                   defs::RequestHeaders, defs::ServiceDiscoveryParams, paths::LogsDir,
                   world::OverrideServerAddress, defs::ServerProtocolLogFile, Timings>;

  Client(std::shared_ptr<world::World> world, std::shared_ptr<world::SystemInfo> system_info,
         std::shared_ptr<defs::MainLoopQueue> main_loop_queue, std::shared_ptr<world::HttpConfig> http_config,
         std::shared_ptr<defs::UrlFactory> url_factory,
         std::shared_ptr<defs::RequestHeaders> service_discovery_headers,
         std::shared_ptr<defs::ServiceDiscoveryParams> service_discovery_params,
         std::shared_ptr<paths::LogsDir> logs_dir,
         std::shared_ptr<world::OverrideServerAddress> override_server_address,
         std::shared_ptr<defs::ServerProtocolLogFile> server_protocol_logfile,
         std::shared_ptr<Timings> timings);

  void before() override;
  void receive(const std::string& event, const Payload& payload) override;
  void unhandled(const std::string& event, const Payload& payload) override;

 private:
  // dispatch
  void receive_disconnected(const std::string& event, const Payload& payload);
  void receive_handshaked(const std::string& event, const Payload& payload);
  void update_connection(const Payload& connection);
  void log_to_gui(const std::string& code, const std::string& msg);
  void update_account(const std::shared_ptr<world::Account>& account);
  void update_http_config(const std::shared_ptr<world::HttpConfig>& http_config);

  // transitions
  void to_disconnected(const std::optional<std::string>& reason, double wait);
  void to_service_discovery(const std::string& address, const std::string& connection_id,
                            const std::optional<world::Proxy>& proxy);
  void to_connecting(const ServiceDiscoveryPayload& service_discovery,
                     const std::optional<world::Proxy>& proxy);
  void to_connected(std::shared_ptr<net::TlsSocket> sock, const Heartbeat& heartbeat,
                    const Json& remote_address, const net::Endpoint& endpoint_address);
  void to_handshaked(std::int64_t account_id, std::int64_t computer_id);

  // attempt events
  void wait_over();
  void service_discovery(const ServiceDiscoveryPayload& service_discovery);
  void service_discovery_fail(const Payload& payload);
  void connecting_complete(const Payload& payload);
  void connecting_reminder(const Payload& payload);
  void socket_error(const Payload& payload);
  void heartbeat_reminder(const Payload& connection_id);

  // server messages
  void server_message(const Payload& message_struct);
  void server_message_connected(const std::string& event, const Json& payload);
  void send_server(const std::string& event, const Json& payload);
  void send_server(const std::string& event, SharedJson payload);
  // Queues the message on the current connection, or drops it with a warning.
  void send_server(transport::ServerMessagePayload item);

  // The state's class name in upper case, as the log lines show it.
  std::string state_name() const;

  std::shared_ptr<world::SystemInfo> system_info_;
  std::shared_ptr<defs::MainLoopQueue> main_loop_queue_;
  std::shared_ptr<world::HttpConfig> http_config_;
  std::shared_ptr<world::Account> account_;
  std::string computer_name_;
  std::string world_id_;
  std::string instance_id_;
  std::shared_ptr<defs::UrlFactory> url_factory_;
  std::shared_ptr<defs::RequestHeaders> service_discovery_headers_;
  std::shared_ptr<defs::ServiceDiscoveryParams> service_discovery_params_;
  std::shared_ptr<world::OverrideServerAddress> override_server_address_;
  std::string client_session_;
  std::shared_ptr<logs::Logger> logger_;
  transport::ProtocolLogFunction protocol_logwriter_;
  Timings timings_;

  actors::Channel core_;
  actors::Channel schedule_;
  State state_;
  actors::Channel pubsub_;
  // Counts the disconnects. A "wait_over" carries the count of the disconnect that scheduled
  // it, so a reconnect scheduled before a later disconnect (one that asked for no reconnect, or
  // for another wait) starts nothing.
  std::uint64_t disconnects_ = 0;
};

}  // namespace korvalith::client::connection
