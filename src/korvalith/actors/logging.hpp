#pragma once

#include <functional>
#include <memory>
#include <string>

#include "korvalith/logs/logger.hpp"

namespace korvalith::actors {

using LoggerCreator = std::function<std::shared_ptr<logs::Logger>(const std::string&)>;

// From now on the framework obtains its loggers from `factory` (logs::logger until then).
void replace_logger_creator(LoggerCreator factory);

// The framework's logger of that name, from the current creator.
std::shared_ptr<logs::Logger> framework_logger(const std::string& name);

// Name of the logger the framework reports agent failures on.
inline constexpr const char* FRAMEWORK_LOGGER = "actors";

}  // namespace korvalith::actors
