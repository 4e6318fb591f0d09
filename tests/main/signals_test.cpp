// SIGINT in each phase, in this process: the interrupt only records the signal and the work runs
// where the main thread asks for it.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "korvalith/build/constants.hpp"
#include "korvalith/main/signals.hpp"
#include "support/log_capture.hpp"

namespace korvalith::main {
namespace {

// Keeps each exit request as a pair of reason and code, in the order of arrival, so a test can
// check both how often the exit was asked for and with what.
struct Calls {
  std::vector<std::pair<std::string, int>> calls;
  // The lambda holds a pointer to this object, so it records into this very instance and must not
  // be called after the instance is gone.
  ExitCallback callback() {
    return [this](const std::string& reason, int code) { calls.emplace_back(reason, code); };
  }
};

// All other settings keep their defaults, which leaves shutdown_on_sigint as the one input that
// differs between the tests.
world::RuntimeConfig shutdown_config(std::optional<bool> shutdown_on_sigint) {
  world::RuntimeConfig c;
  c.shutdown_on_sigint = shutdown_on_sigint;
  return c;
}

TEST(Signals, StartUpPhaseOnlySetsTheFlag) {
  auto flag = configure_initial_shutdown_handler();
  EXPECT_FALSE(flag->is_set());
  // raise() returns only after the handler has run on this thread, so the flag can be checked on
  // the next line without waiting.
  raise(SIGINT);
  EXPECT_TRUE(flag->is_set());
  raise(SIGINT);
  EXPECT_TRUE(flag->is_set()) << "set once, never cleared";
  auto fresh = configure_initial_shutdown_handler();
  EXPECT_FALSE(fresh->is_set()) << "each call makes a fresh flag";
}

TEST(Signals, TwoQuickSigintsRequestTheExitOnce) {
  test::LogCapture logs;
  auto flag = configure_initial_shutdown_handler();
  Calls calls;
  auto logger = logs::logger("main");
  // The start-up flag is handed over here so that a SIGINT from the earlier phase is not lost. It
  // is still clear in this test, so the handler is installed and the result is true.
  EXPECT_TRUE(configure_signal_handlers(shutdown_config(true), *flag, calls.callback(), *logger));
  EXPECT_TRUE(logs.contains("main", logs::Level::info, "setting up sigint handler"));
  raise(SIGINT);
  raise(SIGINT);
  EXPECT_TRUE(calls.calls.empty()) << "the interrupt itself does no work";
  EXPECT_TRUE(wait_for_signal(0));
  run_pending_signal_work();
  // Two signals and two calls, yet one exit request: the first call uses up the pending work and
  // the second finds none.
  run_pending_signal_work();
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0], std::make_pair(std::string("SIGINT received"), 0));
  EXPECT_EQ(logs.count("Processing signal"), 1u);
  EXPECT_TRUE(logs.contains("signal_handler", logs::Level::info,
                            "Processing signal 2 (ITIMER_PROF, SIGINT, SIG_SETMASK)"));
  raise(SIGINT);  // ignored from now on: the test process lives on
  run_pending_signal_work();
  EXPECT_EQ(calls.calls.size(), 1u);
}

TEST(Signals, FlagAlreadySetCallsTheExitAtOnce) {
  test::LogCapture logs;
  auto flag = configure_initial_shutdown_handler();
  raise(SIGINT);
  Calls calls;
  auto logger = logs::logger("main");
  // The exit is requested inside this call, without run_pending_signal_work(), and the result is
  // false. No handler is announced in the log, but the signal is still logged once.
  EXPECT_FALSE(configure_signal_handlers(shutdown_config(true), *flag, calls.callback(), *logger));
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0], std::make_pair(std::string("SIGINT received"), 0));
  EXPECT_FALSE(logs.contains("setting up sigint handler"));
  EXPECT_EQ(logs.count("Processing signal 2"), 1u);
}

// build::develop is fixed when the program is built, so one build exercises only one of the two
// branches below.
TEST(Signals, ShutdownDisabledInstallsTheGracefulHandlerOnlyInDevelopmentBuilds) {
  test::LogCapture logs;
  auto flag = configure_initial_shutdown_handler();
  Calls calls;
  auto logger = logs::logger("main");
  bool installed = configure_signal_handlers(shutdown_config(false), *flag, calls.callback(), *logger);
  EXPECT_EQ(installed, build::develop);
  if (!build::develop) {
    EXPECT_TRUE(logs.contains("main", logs::Level::info,
                              "not using signal handers; --shutdown-on-sigint=False, debug=False"));
    // Under its default action SIGINT would end the test process here. Getting past this line with
    // the flag still clear shows that the start-up handler is no longer in place either.
    raise(SIGINT);
    run_pending_signal_work();
    EXPECT_TRUE(calls.calls.empty());
    EXPECT_FALSE(flag->is_set()) << "ignored, not even the flag";
  } else {
    raise(SIGINT);
    run_pending_signal_work();
    EXPECT_EQ(calls.calls.size(), 1u);
  }
}

TEST(Signals, SignalNamesSharingANumberComeInAlphabeticalOrder) {
  // On Linux the number 2 is also ITIMER_PROF and SIG_SETMASK, and the lookup goes by number, so a
  // signal may come back with names that are not signals.
  EXPECT_EQ(get_signal_names(SIGINT), (std::vector<std::string>{"ITIMER_PROF", "SIGINT", "SIG_SETMASK"}));
  EXPECT_EQ(get_signal_names(SIGABRT), (std::vector<std::string>{"SIGABRT", "SIGIOT"}));
  EXPECT_EQ(get_signal_names(SIGTERM), (std::vector<std::string>{"SIGTERM"}));
  EXPECT_EQ(get_signal_names(SIGCHLD), (std::vector<std::string>{"SIGCHLD", "SIGCLD"}));
  EXPECT_TRUE(get_signal_names(1000).empty());
}

TEST(Signals, StartMethodBySystemName) {
  // The empty name and "Lin" count as Linux, so neither an equality test nor a test for names
  // starting with "Linux" would pass. Both are parts of the word "Linux", while "FreeBSD" is not.
  const std::vector<std::pair<std::string, std::string>> cases = {{"Linux", "fork"},   {"", "fork"},
                                                                  {"Lin", "fork"},     {"Windows", "spawn"},
                                                                  {"Darwin", "spawn"}, {"FreeBSD", "spawn"}};
  for (const auto& [system, method] : cases) EXPECT_EQ(start_method_for(system), method) << system;
  configure_multiprocessing();
  EXPECT_EQ(process_start_method(), "fork");
}

}  // namespace
}  // namespace korvalith::main
