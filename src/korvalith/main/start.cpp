/*
 * Runs the application from a finished configuration to its exit code. A primary injector yields
 * the world, and a secondary one, built around that world, supplies the event logger, the
 * credentials check, the bootstrap and the runner. Credentials are checked first, then an early
 * SIGINT is honoured, then the bootstrap runs, and only then is the final SIGINT handler installed
 * and the runner started. The endings handled here, early or normal, go through close_app, so the
 * closing event comes last and carries the code that is returned.
 */
#include "korvalith/main/start.hpp"

#include <fmt/format.h>

#include "korvalith/actors/logging.hpp"
#include "korvalith/app/binding_specs.hpp"
#include "korvalith/app/bootstrap.hpp"
#include "korvalith/app/credentials_checker.hpp"
#include "korvalith/app/runner.hpp"
#include "korvalith/main/system_info.hpp"
#include "korvalith/util/clocks.hpp"
#include "korvalith/util/text.hpp"
#include "korvalith/world/exit_codes.hpp"
#include "korvalith/world/gui_log.hpp"
#include "korvalith/world/http_config.hpp"

namespace korvalith::main {

using world::ExitCodes;
using world::GuiLog;
using world::GuiLogEvent;

std::shared_ptr<logs::Logger> configure_logging(const std::filesystem::path& logs_dir,
                                                const world::SystemInfo& system_info, bool log_all) {
  // Logging is configured before the first logger is asked for, and the actors' logger creator is
  // replaced so that their loggers come from the same place.
  logs::configure(logs_dir, log_all);
  actors::replace_logger_creator([](const std::string& name) { return logs::logger(name); });
  auto logger = logs::logger("main");
  log_build_configuration(*logger);
  log_system_info(*logger, system_info);
  return logger;
}

// Any code other than 0 is reported as a close with error. time_started must come from
// monotonic(), since the duration is the difference of two readings of that clock and would mean
// nothing against wall time.
void close_app(int return_code, double time_started, app::EventLogger& evt_logger) {
  GuiLogEvent member = return_code == 0 ? GuiLogEvent::APP_CLOSE : GuiLogEvent::APP_CLOSE_WITH_ERROR;
  std::string text = fmt::format("Closing after {}. Exit code {}.",
                                 format_duration(monotonic() - time_started), return_code);
  evt_logger.report_gui_log(GuiLog{member, text});
}

void check_commandline_credentials(inject::Injector& secondary_injector, const world::RuntimeConfig& config,
                                   world::World& world, const std::function<bool()>& interrupted) {
  // An e-mail without a password, or the reverse, is passed over without a message.
  if (!config.email || !config.password) return;
  auto credentials_checker = secondary_injector.get<app::CredentialsChecker>();
  auto http_config = secondary_injector.get<world::HttpConfig>();
  // The account is assigned only after the check returns; when it throws, the world keeps the
  // account it had.
  world.configuration.account =
      credentials_checker->run({*config.email, *config.password}, *http_config, interrupted);
}

int start_korvalith(const world::RuntimeConfig& config, const paths::Paths& paths,
                    const world::SystemInfo& system_info, const std::shared_ptr<SignalFlag>& sigint,
                    logs::Logger& logger) {
  // Read before the injectors are built, so the reported duration includes loading the world.
  const double time_started = monotonic();
  inject::Injector primary(app::PrimaryBindingSpec(config, paths, system_info));
  // The world has to exist before the second injector, whose bindings take it as an argument. The
  // WorldStore is handed over from the primary injector too, so both sides use the one it
  // supplied.
  std::shared_ptr<world::World> world = (*primary.get<app::GetWorld>())();
  inject::Injector secondary(
      app::SecondaryBindingSpec(config, paths, system_info, world, primary.get<world::WorldStore>()));
  auto evt_logger = secondary.get<app::EventLogger>();

  evt_logger->report_gui_log(
      GuiLog{GuiLogEvent::APP_STARTING,
             fmt::format("Application starting; {}/{} on {}.", text_or_none(system_info.username),
                         system_info.pid, text_or_none(system_info.platform))});

  // Told twice, in the log file and as a GUI event, so the notice reaches both kinds of reader.
  if (!secondary.get<world::HttpConfig>()->ssl_verify) {
    const std::string text =
        "Certificate checking is off for this run: server certificates are not verified.";
    logger.info("%s", text);
    evt_logger->report_gui_log(GuiLog{GuiLogEvent::APP_INFO, text});
  }

  try {
    // A SIGINT gives the check up; the SIGINT test below then ends the start.
    check_commandline_credentials(secondary, config, *world, [&sigint] { return sigint->is_set(); });
  } catch (const app::CheckInterrupted&) {
  } catch (const app::ProgressFailed& failure) {
    evt_logger->report_gui_log(GuiLog{
        GuiLogEvent::COMMAND_LINE_CREDENTIALS_FAIL,
        fmt::format(
            "Credentials passed on command line or in config file are not valid. The program will exit. "
            "Error detail is '{}'.",
            failure.gui_msg)});
    // Rejected credentials end the start before the bootstrap runs; the failure event comes first,
    // then the closing event with the same code that is returned.
    close_app(world::value(ExitCodes::CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE), time_started, *evt_logger);
    return world::value(ExitCodes::CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE);
  }

  // Catches a SIGINT from any moment since main installed the initial handler, including one that
  // interrupted the credentials check. Testing before the bootstrap avoids starting the
  // application just to stop it.
  if (sigint->is_set()) {
    evt_logger->report_gui_log(GuiLog{GuiLogEvent::INITIAL_SIGINT, "SIGINT received before app start"});
    close_app(world::value(ExitCodes::OK), time_started, *evt_logger);
    return world::value(ExitCodes::OK);
  }

  std::shared_ptr<app::GuiBootstrap> gui_bootstrap;
  try {
    gui_bootstrap = secondary.get<app::KorvalithBootstrap>()->run();
  } catch (const app::StartupMutexError& error) {
    evt_logger->report_gui_log(GuiLog{GuiLogEvent::APP_STARTING_ERROR, error.what()});
    close_app(world::value(ExitCodes::START_MUTEX), time_started, *evt_logger);
    return world::value(ExitCodes::START_MUTEX);
  }

  // The signal code keeps the callback in a global. A shared pointer there could hold the
  // bootstrap alive after this function returns; with a weak one the callback does nothing once
  // the bootstrap is gone.
  std::weak_ptr<app::GuiBootstrap> weak = gui_bootstrap;
  // If SIGINT has already set the flag, the callback runs inside this call, so exit may reach the
  // bootstrap before the runner starts. The result is not needed: the runner is entered either
  // way.
  configure_signal_handlers(
      config, *sigint,
      [weak](const std::string& reason, int exit_code) {
        if (auto bootstrap = weak.lock()) bootstrap->exit(reason, exit_code);
      },
      logger);

  // The signal interrupt only records a SIGINT. The first function does the deferred work, and the
  // second blocks without a time limit until a signal comes or the given descriptor turns
  // readable.
  const app::Runner::SignalPump signal_pump{run_pending_signal_work,
                                            [](int also_readable) { wait_for_signal(-1, also_readable); }};
  int return_code = secondary.get<app::Runner>()->run(*gui_bootstrap, signal_pump);
  close_app(return_code, time_started, *evt_logger);
  return return_code;
}

}  // namespace korvalith::main
