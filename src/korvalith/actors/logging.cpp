/*
 * Keeps the one process-wide factory that framework loggers come from, behind a mutex.
 */
#include "korvalith/actors/logging.hpp"

#include <mutex>

namespace korvalith::actors {

namespace {
std::mutex creator_mutex;
LoggerCreator& creator() {
  static LoggerCreator current = [](const std::string& name) { return logs::logger(name); };
  return current;
}
}  // namespace

void replace_logger_creator(LoggerCreator factory) {
  std::lock_guard lock(creator_mutex);
  creator() = std::move(factory);
}

std::shared_ptr<logs::Logger> framework_logger(const std::string& name) {
  LoggerCreator current;
  {
    std::lock_guard lock(creator_mutex);
    current = creator();
  }
  // Called on the copy with the mutex released, so a factory that itself calls framework_logger()
  // does not deadlock.
  return current(name);
}

}  // namespace korvalith::actors
