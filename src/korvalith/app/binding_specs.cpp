#include "korvalith/app/binding_specs.hpp"

#include <fmt/format.h>

#include "korvalith/app/bootstrap.hpp"
#include "korvalith/app/credentials_checker.hpp"
#include "korvalith/app/event_logger.hpp"
#include "korvalith/app/runner.hpp"
#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/defs/main_loop_queue.hpp"
#include "korvalith/defs/request_headers.hpp"
#include "korvalith/defs/server_protocol_log_file.hpp"
#include "korvalith/defs/service_discovery_params.hpp"
#include "korvalith/defs/url_factory.hpp"
#include "korvalith/log_sender/log_sender.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/util/uuid.hpp"
#include "korvalith/world/http_config.hpp"
#include "korvalith/world/override_server_address.hpp"

namespace korvalith::app {

void apply_runtime_config(world::World& world, const world::RuntimeConfig& config,
                          const world::SystemInfo& system_info) {
  world::Configuration& c = world.configuration;
  world::Account& account = *c.account;
  if (config.client_key) {
    account.set_client_key(*config.client_key);
    account.set_email(config.email.value_or(world::AUTH_WITH_CLIENT_KEY_EMAIL));
  } else if (config.email && !config.password) {
    account.set_email(*config.email);
  }
  if (config.computer_id) account.set_computer_id(*config.computer_id);

  if (config.computer && !config.computer->empty())
    c.computer.name = *config.computer;
  else if (c.computer.name.empty())
    c.computer.name = system_info.hostname.value_or("");

  if (config.proxy) {
    if (const auto* proxy = std::get_if<world::Proxy>(&*config.proxy))
      c.proxy = *proxy;
    else
      c.proxy.reset();
  }
  if (config.http_engine) c.http_engine = *config.http_engine;
  if (config.retain_printjobs) c.retain_printjobs = *config.retain_printjobs;
  if (config.scales_enabled) c.scales_settings.enabled = *config.scales_enabled;
  if (c.world_id.empty()) c.world_id = uuid4();
  if (world.state.instance_id.empty()) world.state.instance_id = uuid4();
}

std::shared_ptr<world::World> load_world(const world::RuntimeConfig& config, world::WorldStore& store,
                                         const world::SystemInfo& system_info) {
  auto logger = logs::logger("world");
  auto world = std::make_shared<world::World>();
  store.load(*world);
  apply_runtime_config(*world, config, system_info);
  logger->info("World %s, computer %s, account %s", world->configuration.world_id,
               world->configuration.computer.name, world->configuration.account->to_string());
  return world;
}

void store_world(world::WorldStore& store, const world::World& world) {
  try {
    store.set(world);
  } catch (const world::WorldStoreError& error) {
    logs::logger("world")->warning("Could not store the world: %s", error.what());
  }
}

PrimaryBindingSpec::PrimaryBindingSpec(world::RuntimeConfig config, paths::Paths paths,
                                       world::SystemInfo system_info)
    : config_(std::move(config)), paths_(std::move(paths)), system_info_(std::move(system_info)) {}

void PrimaryBindingSpec::configure(inject::Binder& binder) {
  auto store = std::make_shared<world::WorldStore>(paths_.base_dir() / WORLD_DB_NAME);
  binder.bind(store);
  binder.bind_value<GetWorld>(GetWorld{[config = config_, store, system_info = system_info_] {
    return load_world(config, *store, system_info);
  }});
}

SecondaryBindingSpec::SecondaryBindingSpec(world::RuntimeConfig config, paths::Paths paths,
                                           world::SystemInfo system_info, std::shared_ptr<world::World> world,
                                           std::shared_ptr<world::WorldStore> world_store)
    : config_(std::move(config)),
      paths_(std::move(paths)),
      system_info_(std::move(system_info)),
      world_(std::move(world)),
      world_store_(std::move(world_store)) {}

void SecondaryBindingSpec::configure(inject::Binder& binder) {
  const world::Configuration& c = world_->configuration;
  binder.bind<world::World>(world_);
  binder.bind_value<world::SystemInfo>(system_info_);
  binder.bind_value<paths::LogsDir>(paths::LogsDir{paths_.logs_dir()});

  world::HttpConfig http_config;
  http_config.proxy = c.proxy;
  // Certificate checking switched off by the command line or the file holds for this run only.
  http_config.ssl_verify = config_.ssl_verify.value_or(c.ssl_verify);
  http_config.engine = c.http_engine;
  if (config_.cacert_file && !config_.cacert_file->empty()) http_config.cacert_file = *config_.cacert_file;
  // Each taker gets its own copy: the agents replace theirs on updates.
  binder.bind_to_provider<world::HttpConfig>(
      [http_config] { return std::make_shared<world::HttpConfig>(http_config); });

  binder.bind_value<defs::UrlFactory>(
      defs::UrlFactory(c.computer.name, c.world_id, world_->state.instance_id));
  binder.bind_value<defs::RequestHeaders>(defs::RequestHeaders{});
  defs::ServiceDiscoveryParams params;
  if (config_.service_discovery_params)
    for (const auto& [key, value] : *config_.service_discovery_params) params.set(key, value);
  binder.bind_value<defs::ServiceDiscoveryParams>(params);
  binder.bind_value<world::OverrideServerAddress>(
      config_.override_server_address.value_or(world::OverrideServerAddress{}));
  binder.bind_value<defs::ServerProtocolLogFile>(
      defs::ServerProtocolLogFile{config_.server_protocol_logfile.value_or("")});
  binder.bind_value<client::connection::Timings>(client::connection::Timings{});
  binder.bind(std::make_shared<defs::MainLoopQueue>());
  binder.bind(world_store_);
  binder.bind(std::make_shared<log_sender::LogSenderFactory>());

  binder.bind(std::make_shared<EventLogger>());
  binder.bind(std::make_shared<CredentialsChecker>(defs::service_base_url()));
  binder.bind_to_provider<KorvalithBootstrap>(
      [config = config_, base_dir = paths_.base_dir()](inject::Injector& injector) {
        return std::make_shared<KorvalithBootstrap>(injector, config, base_dir);
      });
  binder.bind_to_provider<Runner>([](inject::Injector& injector) {
    return std::make_shared<Runner>(injector.get<defs::MainLoopQueue>(), injector.get<EventLogger>());
  });
}

}  // namespace korvalith::app
