#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "korvalith/logs/logger.hpp"

namespace korvalith::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A logger that formats every line at every level and writes none, so the logging code the input
// reaches runs too.
inline std::shared_ptr<logs::Logger> quiet_logger() {
  auto impl = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  impl->set_level(spdlog::level::trace);
  return std::make_shared<logs::Logger>(impl);
}

// A failure outside what the unit documents is a finding: stop with its text so the input is kept.
[[noreturn]] inline void undocumented(const char* where, const std::exception& error) {
  std::fprintf(stderr, "%s: undocumented exception: %s\n", where, error.what());
  std::abort();
}

[[noreturn]] inline void broken(const char* where, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", where, what.c_str());
  std::abort();
}

}  // namespace korvalith::fuzz
