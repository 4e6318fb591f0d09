// korvalith-dev-service: runs the development service until SIGINT or SIGTERM.
//   korvalith-dev-service [--dir DIR] [--email E] [--password P] [--client-key K]
//                         [--http-port N] [--connection-port N]

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "dev_service/dev_service.hpp"

namespace {

// Returns the exit status for bad arguments, so callers can write `return usage()`.
int usage() {
  std::cerr << "usage: korvalith-dev-service [--dir DIR] [--email E] [--password P] [--client-key K]"
               " [--http-port N] [--connection-port N]\n";
  return 2;
}

}  // namespace

// Exits with 0 after a signal, 1 when the service fails to start or stop, and 2 on bad arguments.
int main(int argc, char** argv) {
  korvalith::dev_service::Options options;
  // Options leaves this off by default; the program turns it on, and no argument changes it.
  options.ask_system_info_on_handshake = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Options come in name and value pairs, so a lone last argument gives the usage text whatever
    // its name.
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    try {
      if (arg == "--dir")
        options.dir = value;
      else if (arg == "--email")
        options.email = value;
      else if (arg == "--password")
        options.password = value;
      else if (arg == "--client-key")
        options.client_key = value;
      else if (arg == "--http-port")
        options.http_port = static_cast<uint16_t>(std::stoul(value));
      else if (arg == "--connection-port")
        options.connection_port = static_cast<uint16_t>(std::stoul(value));
      else
        return usage();
    } catch (const std::exception&) {
      // Reached when stoul throws, for example on a port given as "abc".
      return usage();
    }
  }

  // Block the signals before any thread starts, so only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection whose peer has gone then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  try {
    korvalith::dev_service::DevService service(options);
    service.start();
    // Printed after start(), when ports requested as 0 have become real ones, and flushed so that
    // a program reading through a pipe sees them at once.
    std::cout << "base URL: " << service.base_url() << "\n"
              << "CA file: " << service.ca_file().string() << "\n"
              << "connection port: " << service.connection_port() << "\n"
              << std::flush;
    int received = 0;
    // A signal that arrived during start-up stays pending while blocked, and is taken here
    // immediately.
    sigwait(&signals, &received);
    service.stop();
  } catch (const std::exception& e) {
    std::cerr << "korvalith-dev-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
