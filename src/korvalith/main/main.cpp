/*
 * Takes the program from raw arguments to a running application, ending with an exit status at the
 * first failure it does not tolerate. Settings are gathered in layers, merged into one
 * RuntimeConfig and then checked: the base folder, the CA file, the HTTP library. After these
 * checks come the paths and the logging, and then start_korvalith takes over. Until the logger
 * exists, failures go to standard output, and messages meant for the log are held in strings and
 * written later. The SIGINT flag made at the beginning is passed along, so an early interrupt is
 * still seen at the end of this path.
 */
#include "korvalith/main/main.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "korvalith/app/resources.hpp"
#include "korvalith/build/constants.hpp"
#include "korvalith/kv_config/config_file.hpp"
#include "korvalith/main/command_line.hpp"
#include "korvalith/main/command_line_errors.hpp"
#include "korvalith/main/layers.hpp"
#include "korvalith/main/start.hpp"
#include "korvalith/main/system_info.hpp"
#include "korvalith/paths/paths.hpp"
#include "korvalith/world/exit_codes.hpp"

namespace korvalith::main {

namespace fs = std::filesystem;
using world::ExitCodes;

namespace {

// For endings that cannot count on a logger: the reason goes to standard output, flushed at once,
// and the caller returns the numeric exit code straight from main.
int print_and_return(const std::string& line, ExitCodes code) {
  std::cout << line << '\n' << std::flush;
  return world::value(code);
}

}  // namespace

std::optional<std::string> home_folder() {
  // An empty HOME counts as unset. Without this test the settings folder would be built on an
  // empty path.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  // getpwuid returns storage it owns and may overwrite on a later call, so the folder is copied
  // into a string before returning.
  if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return std::string(pw->pw_dir);
  return std::nullopt;
}

// A SIGINT shuts the program down by default only when standard output is a terminal; with output
// sent to a file or pipe the default is false, and a higher layer has to switch it on.
world::RuntimeConfig application_default_config() {
  return make_partial_runtime_config({
      {"disable_systray", false},
      {"headless", false},
      {"log_all", false},
      {"ntp_check", true},
      {"remove_scales_support", false},
      {"shutdown_on_sigint", static_cast<bool>(isatty(STDOUT_FILENO))},
      {"startup_mutex", true},
      {"web_interface", false},
      {"web_interface_port", std::int64_t{8888}},
      {"web_interface_shutdown", false},
      {"high_dpi_gui", false},
  });
}

int main(const std::shared_ptr<SignalFlag>& boot_sigint, const std::vector<std::string>& args,
         const std::optional<std::string>& default_config_location) {
  // The new handler goes in before the launcher's flag is tested. In the other order, a SIGINT
  // between the test and the installation would set only the launcher's flag, which nobody reads
  // again.
  std::shared_ptr<SignalFlag> sigint = configure_initial_shutdown_handler();
  if (boot_sigint && boot_sigint->is_set())
    return print_and_return("SIGINT received before application start. This has not been logged.",
                            ExitCodes::OK);

  // The sample is compiled in, so nothing is read from or written to the current folder; the
  // resources folder is only a name the paths keep.
  const fs::path resources_dir = fs::absolute("resources").lexically_normal();
  // Runs before the command line is read, with the same default location. Only the message of the
  // returned pair is kept, because no logger exists yet; it is logged near the end of this
  // function.
  const std::string conf_copy_msg =
      kv_config::copy_default_config(default_config_location, app::sample_config_text(),
                                     build::default_config_file_md5sums)
          .second;

  const world::RuntimeConfig application_default = application_default_config();

  world::RuntimeConfig command_line_config;
  bool exit_after_config_check = false;
  try {
    // Both targets are declared outside the try block because the later steps need them. A request
    // to exit carries its own status and prints nothing here, while a bad command line is printed.
    std::tie(command_line_config, exit_after_config_check) =
        get_runtime_config(default_config_location, args);
  } catch (const InvalidCommandLine& error) {
    return print_and_return(error.what(), ExitCodes::BAD_COMMAND_LINE_ARGUMENTS);
  } catch (const ExitRequested& request) {
    return request.status;
  }

  // Stays empty when no config file is named or a missing default file is tolerated, and then this
  // layer sets nothing.
  world::RuntimeConfig config_file_config;
  if (command_line_config.config_file && !command_line_config.config_file->empty()) {
    try {
      config_file_config = kv_config::get_runtime_config_from_file(*command_line_config.config_file);
    } catch (const kv_config::BadConfigError& error) {
      bool using_default = false;
      // The setting holds either a string or a bool: a non-empty string or true means that the
      // path is the default one and was not chosen by the user.
      if (const auto& d = command_line_config.config_file_using_default) {
        if (const auto* text = std::get_if<std::string>(&*d))
          using_default = !text->empty();
        else
          using_default = std::get<bool>(*d);
      }
      // Only a missing default file is forgiven. A missing file the user named, a file with bad
      // content, or a missing default file during a config check ends the start with
      // BAD_CONFIG_ERROR.
      bool tolerated =
          error.cfg_err == kv_config::CfgErr::DOES_NOT_EXIST && using_default && !exit_after_config_check;
      if (!tolerated) return print_and_return(error.what(), ExitCodes::BAD_CONFIG_ERROR);
    }
  }

  world::RuntimeConfig build_constants_config;
  if (!build::pyqt_available) build_constants_config.headless = true;
  if (!build::develop) {
    // The protocol log and the server address override are development tools: outside a
    // development build no layer may switch them on.
    build_constants_config.server_protocol_logfile = "";
    build_constants_config.override_server_address = world::OverrideServerAddress{};
  }

  // Ordered from lowest to highest priority. If app-default has headless false and the config file
  // sets it true, the result is true unless the command line or the build constants set it again.
  // Build constants must stay last, or a user setting could undo them.
  std::vector<Layer> config_precidence_ordering = {
      {"app-default", application_default},
      {command_line_config.config_file, config_file_config},
      {"command-line", command_line_config},
      {"build-constants", build_constants_config},
  };
  auto [config, config_debug] = combine_runtime_configs(config_precidence_ordering);

  // The notice joins config_debug because logging is not up yet. The correction is merged as a
  // later layer over the finished config, and .first drops the debug lines of this second merge.
  if (config.headless.value_or(false) && !config.send_crash_report) {
    config_debug.emplace_back("Setting send_crash_report to True");
    world::RuntimeConfig correction;
    correction.send_crash_report = true;
    config = combine_runtime_configs({{"user-set", config}, {"incompatible-mods", correction}}).first;
  }

  fs::path base_dir;
  // Each kind of failure has its own exit code. OsError is caught last so that it cannot take the
  // permission and not-found cases, which have handlers of their own. base_dir_create matters only
  // when a base folder is configured; otherwise HOME=/home/u gives /home/u/.korvalith.
  try {
    if (config.base_dir && !config.base_dir->empty())
      base_dir = paths::get_base_dir(*config.base_dir, config.base_dir_create.value_or(false));
    else
      base_dir = fs::path(home_folder().value_or("~")) / ".korvalith";
  } catch (const PermissionError& error) {
    return print_and_return(error.what(), ExitCodes::APP_SETTINGS_DIR_PERMISSION_ERROR);
  } catch (const paths::PathNotAbsoluteError& error) {
    return print_and_return(
        fmt::format("Settings dir \"{}\" is not a absolute path, please use a fully qualified path. ",
                    error.what()),
        ExitCodes::BAD_COMMAND_LINE_ARGUMENTS);
  } catch (const NotFoundError& error) {
    return print_and_return(
        fmt::format("Settings dir \"{}\" doesn't exist. Using --settings-dir-create might help.",
                    error.what()),
        ExitCodes::APP_SETTINGS_DIR_NOT_FOUND);
  } catch (const OsError& error) {
    return print_and_return(error.what(), ExitCodes::APP_SETTINGS_DIR_ERROR);
  }

  if (config.cacert_file && !config.cacert_file->empty()) {
    const std::string p = fs::absolute(*config.cacert_file).string();
    std::error_code ec;
    // The error_code form reports a failed lookup through the status instead of throwing. Links
    // are followed, so a link to a regular file passes the checks below.
    fs::file_status status = fs::status(p, ec);
    if (!fs::exists(status))
      return print_and_return(fmt::format("Cacert file '{}' does not exist", p),
                              ExitCodes::APP_CACERT_FILE_NOT_FOUND);
    if (!fs::is_regular_file(status))
      return print_and_return(fmt::format("Cacert file '{}' is not a file", p),
                              ExitCodes::APP_CACERT_FILE_NOT_FOUND);
    // Opened only to learn whether the file can be read, then closed at once; nothing is read from
    // it here. errno has to be tested before another library call can change it.
    std::FILE* file = std::fopen(p.c_str(), "rb");
    if (file == nullptr) {
      if (errno == EACCES || errno == EPERM)
        return print_and_return("Permissions error opening cacert file; " + p,
                                ExitCodes::APP_CACERT_FILE_PERMISSION_ERROR);
      return print_and_return(fmt::format("Error opening cacert file at; {}", p),
                              ExitCodes::APP_CACERT_FILE_ERROR);
    }
    std::fclose(file);
  }

  // An unset engine passes; a set one must match one of the two names exactly, so "Requests" is
  // refused.
  if (config.http_engine && *config.http_engine != "pycurl" && *config.http_engine != "requests")
    return print_and_return(fmt::format("HTTP library '{}' is not a permitted values", *config.http_engine),
                            ExitCodes::BAD_COMMAND_LINE_ARGUMENTS);

  // A config check ends here: the settings have been merged and checked, but neither logging nor
  // the application has been started.
  if (exit_after_config_check) return print_and_return("Config OK :)", ExitCodes::OK);

  configure_multiprocessing();

  // Optional so that the object can be built inside the try block and still be used after it.
  std::optional<paths::Paths> paths;
  try {
    paths.emplace(base_dir, resources_dir);
  } catch (const OsError& error) {
    return print_and_return(error.what(), ExitCodes::APP_PATHS_ERROR);
  }

  const world::SystemInfo system_info = get_system_info();

  std::shared_ptr<logs::Logger> logger;
  try {
    logger = configure_logging(paths->logs_dir(), system_info, config.log_all.value_or(false));
  } catch (const PermissionError& error) {
    return print_and_return(error.what(), ExitCodes::APP_LOGGING_PERMISSIONS_ERROR);
  } catch (const OsError& error) {
    return print_and_return(error.what(), ExitCodes::APP_LOGGING_ERROR);
  }

  // The logger exists from here on, so the messages held back during start-up are written now, in
  // the order they arose.
  logger->debug("%s", conf_copy_msg);
  for (const std::string& line : config_debug) logger->debug("%s", line);

  return start_korvalith(config, *paths, system_info, sigint, *logger);
}

}  // namespace korvalith::main
