#include "korvalith/app/runner.hpp"

#include <variant>

#include "korvalith/logs/logger.hpp"
#include "korvalith/world/exit_codes.hpp"

namespace korvalith::app {

Runner::Runner(std::shared_ptr<defs::MainLoopQueue> main_loop_queue,
               std::shared_ptr<EventLogger> event_logger)
    : main_loop_queue_(std::move(main_loop_queue)), event_logger_(std::move(event_logger)) {}

int Runner::run(GuiBootstrap& bootstrap, const SignalPump& signals) {
  auto logger = logs::logger("runner");
  int exit_code = world::value(world::ExitCodes::OK);
  for (;;) {
    signals.run_pending();
    std::optional<defs::MainLoopItem> item = main_loop_queue_->get(0.0);
    if (!item) {
      // Sleeps until an item or a signal comes; nothing else needs the main thread.
      signals.wait(main_loop_queue_->wake_fd());
      continue;
    }
    if (const auto* exit = std::get_if<world::Exit>(&*item)) {
      logger->info("Exit: %s (exit code %d)", exit->reason, exit->exit_code);
      exit_code = exit->exit_code;
      break;
    }
    const auto& disconnected = std::get<defs::Disconnected>(*item);
    logger->info("Client disconnected, no recovery possible: %s", disconnected.reason);
    event_logger_->print("Disconnected: " + disconnected.reason);
    exit_code = world::value(world::ExitCodes::CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE);
    break;
  }
  bootstrap.stop();
  return exit_code;
}

}  // namespace korvalith::app
