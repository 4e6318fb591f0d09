#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvalith/logs/logger.hpp"

namespace korvalith::test {

struct LogLine {
  std::string logger;
  logs::Level level;
  std::string text;
};

// Records every log line of every logger, debug level included, while it lives. Thread-safe.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Lines of one logger.
  std::vector<LogLine> lines(const std::string& logger) const;
  // Whether some line's text contains `text` (optionally of that logger and level).
  bool contains(const std::string& text) const;
  bool contains(const std::string& logger, logs::Level level, const std::string& text) const;
  std::size_t count(const std::string& text) const;
  // Waits until a line matches (lines already recorded count); true when one did in time.
  bool wait_for(const std::function<bool(const LogLine&)>& predicate, double timeout = 5.0) const;
  bool wait_for(const std::string& text, double timeout = 5.0) const;
  void clear();

  // All lines as "logger LEVEL text", one a line: for failure messages.
  std::string dump() const;

  struct Store;  // shared with the sink

 private:
  std::shared_ptr<Store> store_;
  spdlog::sink_ptr sink_;
};

}  // namespace korvalith::test
