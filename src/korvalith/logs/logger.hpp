#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "korvalith/logs/printf.hpp"
#include "korvalith/util/errors.hpp"

namespace korvalith::logs {

enum class Level { debug, info, warning, error };

// Upper-case level name: "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(Level level);

// A named logger with printf-style formats ("C-%s writing thread started"), formatted as Python's
// "%" operator would: "%s" takes any value (see printf.hpp). A call without arguments logs the
// format text as it stands, so a literal "%" needs no escape.
class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> impl);

  const std::string& name() const;
  bool enabled(Level level) const;

  // Logs a finished text, without formatting.
  void log(Level level, std::string_view text);

  template <class... Args>
  void debug(std::string_view format, const Args&... args) {
    emit(Level::debug, format, args...);
  }
  template <class... Args>
  void info(std::string_view format, const Args&... args) {
    emit(Level::info, format, args...);
  }
  template <class... Args>
  void warning(std::string_view format, const Args&... args) {
    emit(Level::warning, format, args...);
  }
  template <class... Args>
  void error(std::string_view format, const Args&... args) {
    emit(Level::error, format, args...);
  }
  // Error level, followed by the type and message of the exception being handled (call it inside
  // a catch block); outside a catch block it logs like error().
  template <class... Args>
  void exception(std::string_view format, const Args&... args) {
    if (!enabled(Level::error)) return;
    log(Level::error, render(format, args...) + current_exception_text());
  }

  // "\n<Type>: <message>" of the exception being handled, or "" when there is none.
  static std::string current_exception_text();

 private:
  template <class... Args>
  void emit(Level level, std::string_view format, const Args&... args) {
    if (!enabled(level)) return;
    log(level, render(format, args...));
  }

  template <class... Args>
  static std::string render(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return std::string(format);
    } else {
      try {
        return logs::sprintf(format, args...);
      } catch (const std::exception& error) {
        // A wrong format must not take the caller down; keep the format so the line is findable.
        return bad_format(format, error.what());
      }
    }
  }
  static std::string bad_format(std::string_view format, const char* reason);

  std::shared_ptr<spdlog::logger> impl_;
};

// The logger with this name; the same object for the same name.
std::shared_ptr<Logger> logger(const std::string& name);

// Sets logging up: a rotating file "korvalith.log" in logs_dir (created when missing) and the
// console (standard error). Level debug when log_all, else info.
// Throws PermissionError when the folder or file may not be written, OsError for any other failure
// (for instance a file where the folder should be). Calling it again replaces the earlier set-up.
void configure(const std::filesystem::path& logs_dir, bool log_all);

// Name of the log file inside the logs folder.
inline constexpr const char* LOG_FILE_NAME = "korvalith.log";

// Extra sinks (tests capture lines this way). A sink gets every line at or above its own level;
// loggers skip formatting below the lowest level any sink wants.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Writes buffered lines of every sink to disk.
void flush();

}  // namespace korvalith::logs
