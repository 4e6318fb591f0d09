#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvalith/logs/logger.hpp"
#include "korvalith/world/runtime_config.hpp"

namespace korvalith::main {

// A flag set once (from a signal handler too: a lock-free atomic) and never cleared.
class SignalFlag {
 public:
  void set() noexcept { set_.store(true, std::memory_order_release); }
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};

// The exit operation the final SIGINT handler calls: (reason, exit_code).
using ExitCallback = std::function<void(const std::string& reason, int exit_code)>;

// Start-up phase: from now on SIGINT only sets the returned flag.
std::shared_ptr<SignalFlag> configure_initial_shutdown_handler();
void initial_shutdown_handler(SignalFlag& event, int sig, void* frame);

// Final phase. With shutdown enabled (shutdown_on_sigint, or a development build) the first SIGINT
// requests the exit once; otherwise SIGINT is ignored. True when the handler was installed.
bool configure_signal_handlers(const world::RuntimeConfig& config, const SignalFlag& sigint,
                               ExitCallback callback, logs::Logger& logger);
// The handler's work: ignore further SIGINTs, log, call back. Runs on the main thread.
void wrapped_sigint_callback(const ExitCallback& callback, int sig, void* frame);

// The signal interrupt itself only records the signal; the main thread's waiting point performs
// the handler's work. Both run on the main thread (the runner).
// Runs the deferred handler when a signal arrived since the last call.
void run_pending_signal_work();
// Waits up to `timeout` seconds (a negative one: as long as it takes) for a signal to arrive or,
// when given, the descriptor `also_readable` to become readable; true when a signal is pending.
bool wait_for_signal(double timeout, int also_readable = -1);

// Names of the platform's signal constants (and the integer constants published beside them)
// whose value is `sig`, in alphabetical order.
std::vector<std::string> get_signal_names(int sig);

// Process start method: "fork" where the system name is a part of "Linux", else "spawn".
void configure_multiprocessing();
std::string start_method_for(const std::string& system_name);
// The start method set by configure_multiprocessing(); empty before.
std::string process_start_method();

}  // namespace korvalith::main
