#include "support/log_capture.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace korvalith::test {

struct LogCapture::Store {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<LogLine> lines;
};

namespace {

logs::Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return logs::Level::debug;
    case spdlog::level::info: return logs::Level::info;
    case spdlog::level::warn: return logs::Level::warning;
    default: return logs::Level::error;
  }
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogLine line{std::string(msg.logger_name.data(), msg.logger_name.size()), from_spdlog(msg.level),
                 std::string(msg.payload.data(), msg.payload.size())};
    {
      std::lock_guard lock(store_->mutex);
      store_->lines.push_back(std::move(line));
    }
    store_->changed.notify_all();
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  sink_ = std::make_shared<CaptureSink>(store_);
  sink_->set_level(spdlog::level::debug);
  logs::add_sink(sink_);
}

LogCapture::~LogCapture() { logs::remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(store_->mutex);
  return store_->lines;
}

std::vector<LogLine> LogCapture::lines(const std::string& logger) const {
  std::vector<LogLine> found;
  for (auto& line : lines())
    if (line.logger == logger) found.push_back(line);
  return found;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

bool LogCapture::contains(const std::string& logger, logs::Level level, const std::string& text) const {
  for (auto& line : lines())
    if (line.logger == logger && line.level == level && line.text.find(text) != std::string::npos)
      return true;
  return false;
}

std::size_t LogCapture::count(const std::string& text) const {
  std::size_t n = 0;
  for (auto& line : lines())
    if (line.text.find(text) != std::string::npos) ++n;
  return n;
}

bool LogCapture::wait_for(const std::function<bool(const LogLine&)>& predicate, double timeout) const {
  std::unique_lock lock(store_->mutex);
  std::size_t checked = 0;
  auto matched = [&] {
    for (; checked < store_->lines.size(); ++checked)
      if (predicate(store_->lines[checked])) return true;
    return false;
  };
  return store_->changed.wait_for(lock, std::chrono::duration<double>(timeout), matched);
}

bool LogCapture::wait_for(const std::string& text, double timeout) const {
  return wait_for([&text](const LogLine& line) { return line.text.find(text) != std::string::npos; },
                  timeout);
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->lines.clear();
}

std::string LogCapture::dump() const {
  std::string text;
  for (auto& line : lines()) {
    text += line.logger + " " + std::string(logs::level_name(line.level)) + " " + line.text + "\n";
  }
  return text;
}

}  // namespace korvalith::test
