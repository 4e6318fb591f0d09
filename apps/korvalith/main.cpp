// The korvalith program: installs the launcher's SIGINT flag, works out the default
// configuration file and hands over to the start-up entry.
#include <signal.h>

#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalith/main/main.hpp"
#include "korvalith/util/errors.hpp"

namespace {

// Turns SIGINT into a shared flag that korvalith::main::main receives together with the arguments
// and the optional default configuration path; its return value becomes the exit code.
std::shared_ptr<korvalith::main::SignalFlag> g_boot_sigint;

extern "C" void on_boot_sigint(int) {
  if (g_boot_sigint) g_boot_sigint->set();
}

}  // namespace

int main(int argc, char** argv) {
  // Created before sigaction below, so the handler finds a flag from its first call.
  g_boot_sigint = std::make_shared<korvalith::main::SignalFlag>();
  struct sigaction action {};
  action.sa_handler = on_boot_sigint;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  std::optional<std::string> default_config_location;
  // Without a home folder the optional stays empty, and no default path is passed on.
  if (auto home = korvalith::main::home_folder())
    default_config_location = *home + "/.korvalith/korvalith.conf";

  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return korvalith::main::main(g_boot_sigint, args, default_config_location);
  } catch (const std::exception& error) {
    std::cout << "Unhandled error: " << korvalith::exception_type_name(error) << ": " << error.what()
              << std::endl;
    return 1;
  }
}
