#include "korvalith/util/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "korvalith/logs/logger.hpp"

extern char** environ;

namespace korvalith::util {

bool is_browser_url(const std::string& url) {
  const bool scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  if (!scheme) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool open_in_browser(const std::string& url) {
  auto logger = logs::logger("browser");
  if (!is_browser_url(url)) {
    logger->warning("Refused to open a URL that is not http or https");
    return false;
  }
  std::string program = "xdg-open";
  std::string argument = url;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    logger->error("Unable to start %s: %s", program, std::strerror(rc));
    return false;
  }
  // Reap the opener when it ends so no zombie stays behind; nobody waits for its result.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace korvalith::util
