#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "korvalith/app/event_logger.hpp"
#include "korvalith/inject/injector.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/main/signals.hpp"
#include "korvalith/paths/paths.hpp"
#include "korvalith/world/runtime_config.hpp"
#include "korvalith/world/system_info.hpp"
#include "korvalith/world/world.hpp"

namespace korvalith::main {

// Sets logging up, hands the framework the program's loggers and writes the build and system
// lines. Returns the logger "main". Throws PermissionError or OsError from the logging set-up.
std::shared_ptr<logs::Logger> configure_logging(const std::filesystem::path& logs_dir,
                                                const world::SystemInfo& system_info, bool log_all);

// Runs the application and returns its exit code.
int start_korvalith(const world::RuntimeConfig& config, const paths::Paths& paths,
                    const world::SystemInfo& system_info, const std::shared_ptr<SignalFlag>& sigint,
                    logs::Logger& logger);

// Reports "Closing after {}. Exit code {}.".
void close_app(int return_code, double time_started, app::EventLogger& evt_logger);

// Trades an e-mail and password of the configuration for the world's account; does nothing
// unless both are given. Throws ProgressFailed, or CheckInterrupted once `interrupted` gives true
// while the check waits on the network.
void check_commandline_credentials(inject::Injector& secondary_injector, const world::RuntimeConfig& config,
                                   world::World& world, const std::function<bool()>& interrupted = {});

}  // namespace korvalith::main
