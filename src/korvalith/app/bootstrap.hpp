#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "korvalith/actors/actors.hpp"
#include "korvalith/defs/main_loop_queue.hpp"
#include "korvalith/inject/injector.hpp"
#include "korvalith/util/errors.hpp"
#include "korvalith/world/runtime_config.hpp"

namespace korvalith::app {

// Another process holds the start-up mutex; the text is the message for the user.
class StartupMutexError : public Error {
 public:
  using Error::Error;
};

inline constexpr const char* LOCK_FILE_NAME = "korvalith.lock";

// Exclusive lock on a file (flock), held while the object lives. Throws StartupMutexError when
// another process holds it, OsError when the file cannot be opened.
class StartupMutex {
 public:
  explicit StartupMutex(const std::filesystem::path& file);
  ~StartupMutex();
  StartupMutex(const StartupMutex&) = delete;
  StartupMutex& operator=(const StartupMutex&) = delete;

 private:
  int fd_ = -1;
};

// The running application: the actor system with its agents.
class GuiBootstrap {
 public:
  GuiBootstrap(std::unique_ptr<StartupMutex> mutex, std::unique_ptr<actors::ActorSystem> system,
               std::shared_ptr<defs::MainLoopQueue> main_loop_queue);
  ~GuiBootstrap();

  // Ends the application with this exit code (the runner returns it). Safe from any thread.
  void exit(const std::string& reason, int exit_code);
  // Stops the agents and lets the start-up mutex go. Idempotent.
  void stop();

  actors::ActorSystem& system() { return *system_; }

 private:
  std::unique_ptr<StartupMutex> mutex_;
  std::unique_ptr<actors::ActorSystem> system_;
  std::shared_ptr<defs::MainLoopQueue> main_loop_queue_;
};

// Creates the actor system and its agents "pubsub", the scheduler, "core", "client" and the
// headless "preferences", "welcome" and "systray", after taking the start-up mutex (unless
// startup_mutex is false) and storing the world for the first time in the run.
class KorvalithBootstrap {
 public:
  KorvalithBootstrap(inject::Injector& injector, world::RuntimeConfig config, std::filesystem::path base_dir);

  // Throws StartupMutexError when another instance runs.
  std::shared_ptr<GuiBootstrap> run();

 private:
  inject::Injector& injector_;
  world::RuntimeConfig config_;
  std::filesystem::path base_dir_;
};

}  // namespace korvalith::app
