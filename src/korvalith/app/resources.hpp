#pragma once

#include <filesystem>
#include <string_view>

namespace korvalith::app {

inline constexpr const char* SAMPLE_CONFIG_NAME = "sample_config.conf";

// The sample configuration the program ships (resources/sample_config.conf holds the same text).
std::string_view sample_config_text();

// Makes sure the resources folder exists and holds the sample configuration.
void app_build_resources_folder(const std::filesystem::path& folder);

}  // namespace korvalith::app
