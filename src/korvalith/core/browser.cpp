#include "korvalith/core/browser.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "korvalith/logs/logger.hpp"

extern char** environ;

namespace korvalith::core {

namespace {

// Variables that may carry the user's credentials (the start-up reads them with
// --use-enviroment-variables); the browser gets none of them.
constexpr std::string_view kCredentialVariables[] = {"PRINT_CLIENT_EMAIL", "PRINT_CLIENT_PASSWORD"};

bool is_credential(const char* entry) {
  const std::string_view text(entry);
  for (std::string_view name : kCredentialVariables)
    if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text[name.size()] == '=')
      return true;
  return false;
}

// Spawn settings that give the opener only what is its own: the standard streams and no
// other descriptor, every signal at its default and none blocked.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // 0 or the error number.
  int prepare() {
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    sigset_t all;
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigdefault(&attributes_, &all)) return rc;
    sigset_t none;
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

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
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (!is_credential(*entry)) env.push_back(*entry);
  env.push_back(nullptr);

  SpawnSettings settings;
  pid_t pid = 0;
  int rc = settings.prepare();
  if (rc == 0)
    rc = posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attributes(), argv.data(),
                      env.data());
  if (rc != 0) {
    logger->error("Unable to start %s: %s", program, std::strerror(rc));
    return false;
  }
  // Reap the opener when it ends so no zombie stays behind; nobody waits for its result.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return true;
}

}  // namespace korvalith::core
