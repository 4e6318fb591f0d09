#pragma once

#include <string_view>

namespace korvalith::app {

// The sample configuration's name in the source tree's resources folder.
inline constexpr const char* SAMPLE_CONFIG_NAME = "sample_config.conf";

// The sample configuration, compiled in from resources/sample_config.conf: the program copies it
// from here, never from a folder on disk.
std::string_view sample_config_text();

}  // namespace korvalith::app
