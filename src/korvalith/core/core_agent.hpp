#pragma once

#include <memory>
#include <string>

#include "korvalith/actors/agent.hpp"
#include "korvalith/actors/channel.hpp"
#include "korvalith/core/payloads.hpp"
#include "korvalith/defs/main_loop_queue.hpp"
#include "korvalith/defs/url_factory.hpp"
#include "korvalith/inject/injector.hpp"
#include "korvalith/log_sender/log_sender.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/paths/paths.hpp"
#include "korvalith/world/component.hpp"
#include "korvalith/world/http_config.hpp"
#include "korvalith/world/system_info.hpp"
#include "korvalith/world/world.hpp"
#include "korvalith/world/world_store.hpp"

namespace korvalith::core {

// Keeps the world current as events arrive, announces and stores every change, and routes
// between the world, the other agents and the server connection.
class CoreAgent : public actors::SimpleAgent {
 public:
  static constexpr const char* name = "core";

  using Inject =
      inject::Keys<paths::LogsDir, world::SystemInfo, world::HttpConfig, world::World, world::WorldStore,
                   defs::UrlFactory, log_sender::LogSenderFactory, defs::MainLoopQueue>;

  CoreAgent(std::shared_ptr<paths::LogsDir> logs_dir, std::shared_ptr<world::SystemInfo> system_info,
            std::shared_ptr<world::HttpConfig> http_config, std::shared_ptr<world::World> world,
            std::shared_ptr<world::WorldStore> world_store, std::shared_ptr<defs::UrlFactory> url_factory,
            std::shared_ptr<log_sender::LogSenderFactory> log_sender_factory,
            std::shared_ptr<defs::MainLoopQueue> main_loop_queue);

  void before() override;
  void show_initial_information_in_logs_gui();
  bool is_handshaked() const;

  void receive(const std::string& event, const Payload& payload) override;
  void unhandled(const std::string& event, const Payload& payload) override;

  // Publishes a copy of the world with the part that changed, then stores the persistent
  // parts. A store failure is logged; the change stays in memory.
  void world_updated(world::Component component);

 private:
  void request_send_logs_to_server(const std::string& request_id);
  void sent_logs_update(const std::string& request_id, const std::optional<log_sender::Report>& data);
  void update_printjob(const PrintJobStatus& status);
  void update_account(const std::shared_ptr<world::Account>& account);
  void publish_http_config(const world::HttpConfigUpdate& what);

  void publish(const std::string& topic, Payload value);
  void rename_scales_device(const Json& payload);
  void open_browser(const std::string& request_id);

  std::filesystem::path logs_dir_;
  std::shared_ptr<world::SystemInfo> system_info_;
  std::shared_ptr<world::World> world_;
  std::shared_ptr<world::WorldStore> world_store_;
  std::shared_ptr<defs::UrlFactory> url_factory_;
  std::shared_ptr<log_sender::LogSenderFactory> log_sender_factory_;
  std::shared_ptr<defs::MainLoopQueue> main_loop_queue_;
  // Replaced whole, never changed: the client holds the object it was sent.
  std::shared_ptr<world::HttpConfig> http_config_;
  std::shared_ptr<logs::Logger> logger_;
  std::shared_ptr<logs::Logger> logger_process_;
  // The "send" request that answers "discover.systemInfo".
  SharedJson system_info_answer_;

  actors::Channel client_;
  actors::Channel schedule_;
  actors::Channel preferences_;
  actors::Channel welcome_;
  actors::Channel systray_;
  actors::Channel pubsub_;
};

// Seconds before the first process-statistics line, and between the later ones.
inline constexpr double FIRST_PROCESS_INFO_DELAY = 0.1;
inline constexpr double PROCESS_INFO_INTERVAL = 30.0;

// Whether a server-supplied request id may go into a URL path: one plain segment.
bool is_plain_path_segment(const std::string& text);

}  // namespace korvalith::core
