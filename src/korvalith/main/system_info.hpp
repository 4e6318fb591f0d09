#pragma once

#include <string>

#include "korvalith/logs/logger.hpp"
#include "korvalith/world/system_info.hpp"

namespace korvalith::main {

world::SystemInfo get_system_info();

// The start time's text: "YYYY-MM-DD HH:MM:SS", then ".ffffff" only when the microseconds are
// not zero.
std::string format_client_started(long long seconds_since_epoch, int microseconds);

// The operating-system name: "Linux", "Darwin", "Windows" or the system's own; empty when unknown.
std::string current_system_name();

void log_build_configuration(logs::Logger& logger);
void log_system_info(logs::Logger& logger, const world::SystemInfo& system_info);

}  // namespace korvalith::main
