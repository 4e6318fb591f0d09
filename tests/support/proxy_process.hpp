#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvalith::test {

// A helper server process started by a test: its own temp folder, a free loopback port, a
// process group killed at the end.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Makes a private temp folder with this prefix.
  static std::filesystem::path make_temp_dir(const std::string& prefix);
  // A loopback TCP port that was free a moment ago.
  static int free_port();
  // The binary by name in the usual system folders; none when absent.
  static std::optional<std::filesystem::path> find_binary(const std::string& name);
  // Why a proxy is not running, for a test to skip on; CI installs and starts every proxy, so
  // there (CI set) a reason throws and the test fails instead of passing unseen.
  static const std::string& skip_reason(const std::string& reason);

  // Starts argv (stdout and stderr to log_file) and waits until 127.0.0.1:port accepts; false
  // (with the log in error()) when it does not within a few seconds.
  bool start(const std::vector<std::string>& argv, const std::filesystem::path& log_file, int port);
  void stop();
  const std::string& error() const { return error_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string error_;
};

}  // namespace korvalith::test
