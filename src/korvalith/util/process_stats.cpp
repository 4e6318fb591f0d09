#include "korvalith/util/process_stats.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace korvalith::util {

namespace {

// Reads the number after "<key>:" in /proc/self/status ("Threads:  4", "VmRSS:  1234 kB").
std::int64_t status_value(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::int64_t value = 0;
    if (fields >> value) return value;
    return 0;
  }
  return 0;
}

}  // namespace

std::pair<Json, std::string> get_process_stats() {
  std::ifstream file("/proc/self/status");
  std::stringstream buffer;
  buffer << file.rdbuf();
  const std::string status = buffer.str();

  const std::int64_t threads = status_value(status, "Threads");
  const std::int64_t rss_bytes = status_value(status, "VmRSS") * 1024;

  Json stats;
  stats["num_threads"] = threads;
  stats["rss"] =
      Json::array({rss_bytes, fmt::format("{:.1f}MB", static_cast<double>(rss_bytes) / (1024.0 * 1024.0))});
  return {stats, stats.dump()};
}

}  // namespace korvalith::util
