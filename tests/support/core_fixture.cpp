#include "support/core_fixture.hpp"

#include <chrono>
#include <fstream>
#include <thread>
#include <stdexcept>

#include "korvalith/inject/injector.hpp"
#include "korvalith/world/gui_log.hpp"

namespace korvalith::test {

using test::RecordingAgent;

namespace {

// Binds the eight keys the core agent asks for.
struct CoreBindings {
  std::shared_ptr<paths::LogsDir> logs_dir;
  std::shared_ptr<world::SystemInfo> system_info;
  std::shared_ptr<world::HttpConfig> http_config;
  std::shared_ptr<world::World> world;
  std::shared_ptr<world::WorldStore> world_store;
  std::shared_ptr<defs::UrlFactory> url_factory;
  std::shared_ptr<log_sender::LogSenderFactory> log_sender_factory;
  std::shared_ptr<defs::MainLoopQueue> main_loop_queue;

  void configure(inject::Binder& binder) {
    binder.bind<paths::LogsDir>(logs_dir);
    binder.bind<world::SystemInfo>(system_info);
    binder.bind<world::HttpConfig>(http_config);
    binder.bind<world::World>(world);
    binder.bind<world::WorldStore>(world_store);
    binder.bind<defs::UrlFactory>(url_factory);
    binder.bind<log_sender::LogSenderFactory>(log_sender_factory);
    binder.bind<defs::MainLoopQueue>(main_loop_queue);
  }
};

}  // namespace

CoreFixture::CoreFixture(Options options) {
  logs_dir = folder / "logs";
  std::filesystem::create_directories(logs_dir);
  std::ofstream(logs_dir / "korvalith.log") << std::string(5000, 'l');
  store_file = options.store_file.empty() ? folder / "world.db" : options.store_file;

  world = std::make_shared<world::World>();
  account = std::make_shared<world::Account>("user@example.com", "key-1", 7);
  world->configuration.account = account;
  world->configuration.world_id = "world-1";
  system_info = std::make_shared<world::SystemInfo>();
  system_info->hostname = "office-pc";
  system_info->system = "Linux";
  system_info->pid = 1234;
  http_config = std::make_shared<world::HttpConfig>();
  http_config->engine = "requests";
  main_loop_queue = std::make_shared<defs::MainLoopQueue>();

  CoreBindings bindings{
      std::make_shared<paths::LogsDir>(paths::LogsDir{logs_dir}),
      system_info,
      http_config,
      world,
      std::make_shared<world::WorldStore>(store_file),
      std::make_shared<defs::UrlFactory>(options.base_url, "office-pc", "world-1", "instance-1"),
      std::make_shared<log_sender::LogSenderFactory>(options.log_stall_timeout),
      main_loop_queue};
  inject::Injector injector(bindings);

  client = &add_recorder(system, "client");
  preferences = &add_recorder(system, "preferences");
  welcome = &add_recorder(system, "welcome");
  systray = &add_recorder(system, "systray");
  pubsub = &add_recorder(system, "pubsub");
  const int answers = options.scheduler_answers;
  scheduler = &add_recorder(
      system, actors::ScheduleAgent::name, [answers](RecordingAgent& self, const actors::Message& m) {
        if (m.event != actors::ScheduleAgent::SCHEDULE || static_cast<int>(self.count(m.event)) > answers)
          return;
        const auto& request = payload_as<actors::ScheduleRequest>(m.payload);
        self.open(m.sender).send(request.event, request.payload);
      });
  core = &system.add<core::CoreAgent>(inject::create<core::CoreAgent>(injector));
  system.start();
}

CoreFixture::~CoreFixture() { system.stop(); }

void CoreFixture::send(const std::string& event, Payload payload) {
  system.channel(core::CoreAgent::name).send(event, std::move(payload));
}

void CoreFixture::sync() {
  // Twice: what the agent sent itself while handling the first round is handled before the
  // second marker.
  sync_once();
  sync_once();
}

void CoreFixture::sync_once() {
  const std::string marker = "sync-" + std::to_string(++syncs_);
  send(core::LOG_TO_GUI, world::GuiLog{world::GuiLogEvent::APP_INFO, marker});
  const auto found = pubsub->wait_for([&](const actors::Message& m) {
    if (m.event != "publish") return false;
    const auto& publish = payload_as<actors::Publish>(m.payload);
    return publish.event == core::LOG_TO_GUI && payload_as<world::GuiLog>(publish.payload).text == marker;
  });
  if (!found) throw std::runtime_error("the core agent did not answer " + marker);
}

std::vector<actors::Publish> CoreFixture::publications(const std::string& topic) const {
  std::vector<actors::Publish> found;
  for (const auto& m : pubsub->messages("publish")) {
    const auto& publish = payload_as<actors::Publish>(m.payload);
    if (publish.event == topic) found.push_back(publish);
  }
  return found;
}

std::optional<actors::Publish> CoreFixture::wait_publication(const std::string& topic, std::size_t nth,
                                                             double timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (true) {
    const auto all = publications(topic);
    if (all.size() >= nth) return all[nth - 1];
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> CoreFixture::subscriptions() const {
  std::vector<std::string> topics;
  for (const auto& m : pubsub->messages("subscribe")) topics.push_back(payload_as<std::string>(m.payload));
  return topics;
}

world::World CoreFixture::stored() const {
  world::World loaded;
  world::WorldStore(store_file).load(loaded);
  return loaded;
}

}  // namespace korvalith::test
