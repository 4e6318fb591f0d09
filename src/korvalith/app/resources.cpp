#include "korvalith/app/resources.hpp"

#include <fstream>
#include <system_error>

namespace korvalith::app {

namespace fs = std::filesystem;

void app_build_resources_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path sample = folder / SAMPLE_CONFIG_NAME;
  if (fs::exists(sample, ec) || !fs::is_directory(folder, ec)) return;
  // A folder we may not write to simply stays without a sample; the copy step reports it.
  std::ofstream out(sample, std::ios::binary);
  if (out) out << sample_config_text();
}

}  // namespace korvalith::app
