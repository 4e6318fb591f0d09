/*
 * Runs a helper server as a child process in a process group of its own and ends that group with
 * stop() or the destructor. The caller finds the binary, makes a folder and picks a port, as
 * TinyProxy does, then calls start(), which forks and polls the port until something accepts. The
 * two methods share pid_: above zero it is a child not yet reaped, and -1 means there is nothing
 * to signal.
 */
#include "support/proxy_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/refused_port.hpp"

namespace korvalith::test {
namespace {

bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServerProcess::~ServerProcess() { stop(); }

// mkdtemp writes the final name over the six X's, so pattern is the real path afterwards. It
// creates the folder as 0700; the mode is then widened to 0755, so processes of other users can
// enter and read it.
std::filesystem::path ServerProcess::make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  std::filesystem::permissions(pattern,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  return pattern;
}

// The temporary closes its socket at the end of this statement, which frees the port for the
// server to bind.
int ServerProcess::free_port() { return RefusedPort().port(); }

// An empty reason passes through, and a CI variable set to an empty string counts as unset.
const std::string& ServerProcess::skip_reason(const std::string& reason) {
  const char* ci = std::getenv("CI");
  if (!reason.empty() && ci && *ci) throw std::runtime_error(reason);
  return reason;
}

std::optional<std::filesystem::path> ServerProcess::find_binary(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool ServerProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
                          int port) {
  std::vector<char*> args;
  // Borrows the strings of argv, before the fork so that the child need not allocate. execv does
  // not search PATH, so argv[0] has to be a path.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Parent and child both call setpgid: whichever runs first, the group exists before stop()
  // signals it.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so its children go with it
    int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (can_connect(port)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped here and its number may be reused, so the stop() below must find
      // nothing to signal.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = argv[0] + " did not start listening on port " + std::to_string(port) + ":\n" + read_file(log_file);
  stop();
  return false;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  // 0 means still running; the pid (now reaped) or -1 ends the wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);  // children left behind in the group
  pid_ = -1;
}

}  // namespace korvalith::test
