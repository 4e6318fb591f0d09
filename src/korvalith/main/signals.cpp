#include "korvalith/main/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "korvalith/build/constants.hpp"
#include "korvalith/main/system_info.hpp"
#include "korvalith/util/errors.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::main {

namespace {

// Signal state: what the interrupt may touch is lock-free; the rest is used on the main thread.
std::atomic<SignalFlag*> g_initial_flag{nullptr};
std::atomic<bool> g_pending{false};
std::atomic<int> g_pending_sig{0};
int g_pipe[2] = {-1, -1};
std::shared_ptr<SignalFlag> g_initial_flag_owner;  // keeps the flag alive while it is installed
ExitCallback g_callback;
std::string g_start_method;

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(sig, &action, nullptr) != 0) throw OsError(errno, "sigaction failed");
}

void ensure_pipe() {
  if (g_pipe[0] >= 0) return;
  if (pipe(g_pipe) != 0) throw OsError(errno, "cannot create the signal pipe");
  for (int fd : g_pipe) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

extern "C" void on_initial_sigint(int sig) {
  if (SignalFlag* flag = g_initial_flag.load()) initial_shutdown_handler(*flag, sig, nullptr);
}

// Async-signal-safe: ignore every later SIGINT, record this one and wake the main thread.
extern "C" void on_final_sigint(int sig) {
  int saved = errno;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, nullptr);
  if (!g_pending.exchange(true)) {
    g_pending_sig.store(sig);
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

void drain_pipe() {
  char buf[64];
  while (g_pipe[0] >= 0 && read(g_pipe[0], buf, sizeof buf) > 0) {}
}

struct NamedConstant {
  const char* name;
  int value;
};

// What the platform's signal interface publishes: signal names, the mask operations, the
// handler values, the interval timers and the signal-range limits.
std::vector<NamedConstant> signal_constants() {
  std::vector<NamedConstant> table = {
      {"SIGABRT", SIGABRT},
      {"SIGALRM", SIGALRM},
      {"SIGBUS", SIGBUS},
      {"SIGCHLD", SIGCHLD},
      {"SIGCONT", SIGCONT},
      {"SIGFPE", SIGFPE},
      {"SIGHUP", SIGHUP},
      {"SIGILL", SIGILL},
      {"SIGINT", SIGINT},
      {"SIGKILL", SIGKILL},
      {"SIGPIPE", SIGPIPE},
      {"SIGPROF", SIGPROF},
      {"SIGQUIT", SIGQUIT},
      {"SIGSEGV", SIGSEGV},
      {"SIGSTOP", SIGSTOP},
      {"SIGSYS", SIGSYS},
      {"SIGTERM", SIGTERM},
      {"SIGTRAP", SIGTRAP},
      {"SIGTSTP", SIGTSTP},
      {"SIGTTIN", SIGTTIN},
      {"SIGTTOU", SIGTTOU},
      {"SIGURG", SIGURG},
      {"SIGUSR1", SIGUSR1},
      {"SIGUSR2", SIGUSR2},
      {"SIGVTALRM", SIGVTALRM},
      {"SIGWINCH", SIGWINCH},
      {"SIGXCPU", SIGXCPU},
      {"SIGXFSZ", SIGXFSZ},
      {"SIGIOT", SIGIOT},
      {"SIG_BLOCK", SIG_BLOCK},
      {"SIG_UNBLOCK", SIG_UNBLOCK},
      {"SIG_SETMASK", SIG_SETMASK},
      {"SIG_DFL", 0},
      {"SIG_IGN", 1},
      {"ITIMER_REAL", ITIMER_REAL},
      {"ITIMER_VIRTUAL", ITIMER_VIRTUAL},
      {"ITIMER_PROF", ITIMER_PROF},
  };
#ifdef SIGIO
  table.push_back({"SIGIO", SIGIO});
#endif
#ifdef SIGPOLL
  table.push_back({"SIGPOLL", SIGPOLL});
#endif
#ifdef SIGPWR
  table.push_back({"SIGPWR", SIGPWR});
#endif
#ifdef SIGSTKFLT
  table.push_back({"SIGSTKFLT", SIGSTKFLT});
#endif
#ifdef SIGCLD
  table.push_back({"SIGCLD", SIGCLD});
#endif
#ifdef NSIG
  table.push_back({"NSIG", NSIG});
#endif
#ifdef SIGRTMIN
  table.push_back({"SIGRTMIN", SIGRTMIN});
  table.push_back({"SIGRTMAX", SIGRTMAX});
#endif
  return table;
}

}  // namespace

void initial_shutdown_handler(SignalFlag& event, int /*sig*/, void* /*frame*/) { event.set(); }

std::shared_ptr<SignalFlag> configure_initial_shutdown_handler() {
  auto flag = std::make_shared<SignalFlag>();
  g_initial_flag_owner = flag;
  g_initial_flag.store(flag.get());
  set_disposition(SIGINT, on_initial_sigint);
  return flag;
}

void wrapped_sigint_callback(const ExitCallback& callback, int sig, void* /*frame*/) {
  set_disposition(SIGINT, SIG_IGN);
  auto logger = logs::logger("signal_handler");
  std::string names;
  for (const std::string& name : get_signal_names(sig)) names += (names.empty() ? "" : ", ") + name;
  logger->info("Processing signal %s (%s)", sig, names);
  callback("SIGINT received", 0);
}

bool configure_signal_handlers(const world::RuntimeConfig& config, const SignalFlag& sigint,
                               ExitCallback callback, logs::Logger& logger) {
  if (config.shutdown_on_sigint.value_or(false) || build::develop) {
    if (sigint.is_set()) {
      wrapped_sigint_callback(callback, SIGINT, nullptr);
      return false;
    }
    logger.info("setting up sigint handler");
    ensure_pipe();
    g_callback = std::move(callback);
    g_pending.store(false);
    set_disposition(SIGINT, on_final_sigint);
    // A SIGINT between the test above and the new handler only set the flag: hand it on, so it
    // is not lost. Once the handler has run SIGINT is ignored, so this never makes a second one.
    if (sigint.is_set()) raise(SIGINT);
    return true;
  }
  set_disposition(SIGINT, SIG_IGN);
  logger.info("not using signal handers; --shutdown-on-sigint=%s, debug=%s",
              text_or_none(config.shutdown_on_sigint), bool_text(build::develop));
  return false;
}

void run_pending_signal_work() {
  drain_pipe();
  if (!g_pending.load() || !g_callback) return;
  // The interrupt sets the flag once (it switches SIGINT to ignore first), so this runs once.
  ExitCallback callback = std::exchange(g_callback, nullptr);
  wrapped_sigint_callback(callback, g_pending_sig.load(), nullptr);
}

bool wait_for_signal(double timeout, int also_readable) {
  if (g_pending.load()) return true;
  struct pollfd fds[2];
  nfds_t count = 0;
  if (g_pipe[0] >= 0) fds[count++] = {g_pipe[0], POLLIN, 0};
  if (also_readable >= 0) fds[count++] = {also_readable, POLLIN, 0};
  const int ms = timeout < 0 ? -1 : static_cast<int>(std::ceil(timeout * 1000.0));
  // A signal that comes before poll() left its byte in the pipe, so it is never slept through;
  // one that interrupts poll() ends the wait as well.
  if (count > 0) {
    poll(fds, count, ms);
  } else if (ms > 0) {
    usleep(static_cast<useconds_t>(ms) * 1000);
  } else if (ms < 0) {
    pause();
  }
  return g_pending.load();
}

std::vector<std::string> get_signal_names(int sig) {
  std::vector<std::string> names;
  for (const NamedConstant& c : signal_constants()) {
    if (c.value == sig) names.emplace_back(c.name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string start_method_for(const std::string& system_name) {
  return std::string("Linux").find(system_name) != std::string::npos ? "fork" : "spawn";
}

void configure_multiprocessing() { g_start_method = start_method_for(current_system_name()); }

std::string process_start_method() { return g_start_method; }

}  // namespace korvalith::main
