#include "korvalith/logs/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "korvalith/util/errors.hpp"

namespace korvalith::logs {

namespace {

constexpr const char* PATTERN = "%Y-%m-%d %H:%M:%S.%e %-7l [%n] (%t) %v";
constexpr std::size_t MAX_FILE_BYTES = 10 * 1024 * 1024;
constexpr std::size_t MAX_FILES = 5;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Every logger writes into one distributing sink, so sinks added later (the file, a test capture)
// reach loggers made earlier.
class Registry {
 public:
  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  std::shared_ptr<Logger> get(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return it->second.logger;
    auto impl = std::make_shared<spdlog::logger>(name, dist_);
    impl->set_level(threshold_);
    impl->flush_on(spdlog::level::trace);
    auto logger = std::make_shared<Logger>(impl);
    loggers_.emplace(name, Entry{logger, impl});
    return logger;
  }

  void add(const spdlog::sink_ptr& sink) {
    std::lock_guard lock(mutex_);
    dist_->add_sink(sink);
    refresh();
  }

  void remove(const spdlog::sink_ptr& sink) {
    std::lock_guard lock(mutex_);
    dist_->remove_sink(sink);
    refresh();
  }

  // Replaces the configured sinks (console and file), keeping extra ones.
  void replace_configured(std::vector<spdlog::sink_ptr> sinks) {
    std::lock_guard lock(mutex_);
    for (auto& old : configured_) dist_->remove_sink(old);
    configured_ = std::move(sinks);
    for (auto& sink : configured_) dist_->add_sink(sink);
    refresh();
  }

  void flush() { dist_->flush(); }

 private:
  Registry() : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    // Until configure(): warnings and errors on standard error, so they are not lost.
    auto fallback = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    fallback->set_pattern(PATTERN);
    fallback->set_level(spdlog::level::warn);
    configured_.push_back(fallback);
    dist_->add_sink(fallback);
    refresh();
  }

  // Loggers skip lines below the lowest level any sink wants.
  void refresh() {
    auto lowest = spdlog::level::off;
    for (auto& sink : dist_->sinks()) lowest = std::min(lowest, sink->level());
    threshold_ = lowest;
    for (auto& [name, entry] : loggers_) entry.impl->set_level(threshold_);
  }

  struct Entry {
    std::shared_ptr<Logger> logger;
    std::shared_ptr<spdlog::logger> impl;
  };

  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
  std::vector<spdlog::sink_ptr> configured_;
  std::map<std::string, Entry> loggers_;
  spdlog::level::level_enum threshold_ = spdlog::level::info;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

Logger::Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}

const std::string& Logger::name() const { return impl_->name(); }

bool Logger::enabled(Level level) const { return impl_->should_log(to_spdlog(level)); }

void Logger::log(Level level, std::string_view text) {
  impl_->log(spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

std::string Logger::current_exception_text() {
  if (!std::current_exception()) return "";
  return "\n" + describe_current_exception();
}

std::string Logger::bad_format(std::string_view format, const char* reason) {
  return "bad log format \"" + std::string(format) + "\": " + reason;
}

std::shared_ptr<Logger> logger(const std::string& name) { return Registry::instance().get(name); }

void configure(const std::filesystem::path& logs_dir, bool log_all) {
  std::error_code failure;
  std::filesystem::create_directories(logs_dir, failure);
  if (failure) throw_os_error(failure.value(), "cannot create logs folder " + logs_dir.string());
  if (!std::filesystem::is_directory(logs_dir)) throw_os_error(ENOTDIR, "logs folder " + logs_dir.string());
  // Rotation renames files in the folder, so a writable log file alone is not enough.
  if (::access(logs_dir.c_str(), W_OK | X_OK) != 0)
    throw_os_error(errno, "cannot write logs folder " + logs_dir.string());
  auto file = logs_dir / LOG_FILE_NAME;
  // Try the file first: spdlog's own error does not tell a permission failure from others.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error(errno, "cannot write log file " + file.string());
  ::close(fd);

  auto level = log_all ? spdlog::level::debug : spdlog::level::info;
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file_sink;
  try {
    // spdlog opens each file (again at every rotation) without close-on-exec; no child may get it.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
      ::fcntl(::fileno(stream), F_SETFD, FD_CLOEXEC);
    };
    file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), MAX_FILE_BYTES,
                                                                       MAX_FILES, false, handlers);
  } catch (const spdlog::spdlog_ex& error) {
    throw OsError(EIO, error.what());
  }
  file_sink->set_pattern(PATTERN);
  file_sink->set_level(level);
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_pattern(PATTERN);
  console->set_level(level);
  Registry::instance().replace_configured({console, file_sink});
}

void add_sink(const spdlog::sink_ptr& sink) { Registry::instance().add(sink); }

void remove_sink(const spdlog::sink_ptr& sink) { Registry::instance().remove(sink); }

void flush() { Registry::instance().flush(); }

}  // namespace korvalith::logs
