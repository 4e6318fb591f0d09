#include "korvalith/app/bootstrap.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "korvalith/app/binding_specs.hpp"
#include "korvalith/app/event_logger.hpp"
#include "korvalith/app/headless_agents.hpp"
#include "korvalith/client/connection/client.hpp"
#include "korvalith/core/core_agent.hpp"
#include "korvalith/core/events.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/world/exit_codes.hpp"

namespace korvalith::app {

StartupMutex::StartupMutex(const std::filesystem::path& file) {
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM)
      throw PermissionError(
          e, fmt::format("Cannot open the start-up lock file '{}': {}", file.string(), std::strerror(e)));
    throw OsError(
        e, fmt::format("Cannot open the start-up lock file '{}': {}", file.string(), std::strerror(e)));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    if (e == EWOULDBLOCK)
      throw StartupMutexError(
          fmt::format("Another instance of the application is already running with the settings folder '{}'.",
                      file.parent_path().string()));
    throw OsError(e, fmt::format("Cannot lock '{}': {}", file.string(), std::strerror(e)));
  }
}

StartupMutex::~StartupMutex() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

GuiBootstrap::GuiBootstrap(std::unique_ptr<StartupMutex> mutex, std::unique_ptr<actors::ActorSystem> system,
                           std::shared_ptr<defs::MainLoopQueue> main_loop_queue)
    : mutex_(std::move(mutex)), system_(std::move(system)), main_loop_queue_(std::move(main_loop_queue)) {}

GuiBootstrap::~GuiBootstrap() { stop(); }

void GuiBootstrap::exit(const std::string& reason, int exit_code) {
  logs::logger("bootstrap")->info("Exit requested: %s (exit code %d)", reason, exit_code);
  main_loop_queue_->put(world::Exit{exit_code, reason});
}

void GuiBootstrap::stop() {
  if (system_) system_->stop();
  mutex_.reset();
}

KorvalithBootstrap::KorvalithBootstrap(inject::Injector& injector, world::RuntimeConfig config,
                                       std::filesystem::path base_dir)
    : injector_(injector), config_(std::move(config)), base_dir_(std::move(base_dir)) {}

std::shared_ptr<GuiBootstrap> KorvalithBootstrap::run() {
  std::unique_ptr<StartupMutex> mutex;
  if (config_.startup_mutex.value_or(true))
    mutex = std::make_unique<StartupMutex>(base_dir_ / LOCK_FILE_NAME);
  // The first save of the run, once no other instance can hold the same world.
  store_world(*injector_.get<world::WorldStore>(), *injector_.get<world::World>());

  auto system = std::make_unique<actors::ActorSystem>();
  system->spawn<actors::PubSubAgent>();
  system->spawn<actors::ScheduleAgent>();
  system->add(inject::create<core::CoreAgent>(injector_));
  system->add(inject::create<client::connection::Client>(injector_));
  system->spawn<PreferencesAgent>();
  system->spawn<WelcomeAgent>();
  system->spawn<SystrayAgent>(injector_.get<EventLogger>());
  // Subscribed before the agents start, so the first lines the core agent publishes are shown.
  system->channel(actors::PubSubAgent::name, SystrayAgent::name)
      .send(actors::PubSubAgent::SUBSCRIBE, std::string(core::LOG_TO_GUI));
  system->start();
  return std::make_shared<GuiBootstrap>(std::move(mutex), std::move(system),
                                        injector_.get<defs::MainLoopQueue>());
}

}  // namespace korvalith::app
