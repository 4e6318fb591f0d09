#pragma once

#include <functional>
#include <memory>

#include "korvalith/app/bootstrap.hpp"
#include "korvalith/app/event_logger.hpp"
#include "korvalith/defs/main_loop_queue.hpp"

namespace korvalith::app {

// The main thread's loop while the application runs: it consumes the main-loop queue and
// performs the work of a SIGINT handler. Headless rules: an Exit request ends the application
// with its code; Disconnected means the client stopped trying, and with no window to recover from
// that ends it with CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE.
class Runner {
 public:
  // The main thread's signal work, handed in by whoever installed the handlers (main sits above
  // the runner): `run_pending` performs the work of a signal that arrived, `wait` sleeps until a
  // signal arrives or the descriptor becomes readable.
  struct SignalPump {
    std::function<void()> run_pending;
    std::function<void(int also_readable)> wait;
  };

  Runner(std::shared_ptr<defs::MainLoopQueue> main_loop_queue, std::shared_ptr<EventLogger> event_logger);

  // Blocks until the application ends; stops it and returns the exit code.
  int run(GuiBootstrap& bootstrap, const SignalPump& signals);

 private:
  std::shared_ptr<defs::MainLoopQueue> main_loop_queue_;
  std::shared_ptr<EventLogger> event_logger_;
};

}  // namespace korvalith::app
