// Every descriptor the running program holds is close-on-exec, so no program it starts (the
// browser opener) inherits its files: the log file, the protocol log, the world store, the lock.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "main/program_helpers.hpp"

namespace korvalith::test {
namespace {

// The open flags of one descriptor of a process; none when it is gone meanwhile.
std::optional<long> descriptor_flags(int pid, const std::string& fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
  }
  return std::nullopt;
}

// Descriptors this test process passes on to the program it starts (not the program's own).
std::map<std::string, std::string> passed_on() {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const std::string fd = entry.path().filename().string();
    const int flags = ::fcntl(std::stoi(fd), F_GETFD);
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && !error) out[fd] = target;
  }
  return out;
}

TEST(CloseOnExec, EveryFileTheRunningProgramHoldsIsCloseOnExec) {
  Sandbox box;
  const auto inherited = passed_on();
  const fs::path protocol_log = box.dir.path() / "protocol.log";
  ChildProcess program(
      korvalith_program(),
      box.options(running_args(box, {"--server-protocol-logfile=" + protocol_log.string()})));
  ASSERT_TRUE(program.wait_for_output("[APP_INFO]", 20)) << program.out() << program.err();
  // Give the first connection attempt time to open what it opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const fs::path fds = "/proc/" + std::to_string(program.pid()) + "/fd";
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(fds)) {
    const std::string fd = entry.path().filename().string();
    if (std::stoi(fd) < 3) continue;
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    const auto flags = descriptor_flags(program.pid(), fd);
    if (error || !flags) continue;
    if (auto it = inherited.find(fd); it != inherited.end() && it->second == target) continue;
    if (target.rfind("/", 0) == 0) files.push_back(target);
    EXPECT_NE(*flags & O_CLOEXEC, 0) << "descriptor " << fd << " -> " << target
                                     << " is inherited by children";
  }
  // The check saw the files it is about.
  auto holds = [&](const fs::path& path) {
    for (const auto& file : files)
      if (file == path.string()) return true;
    return false;
  };
  EXPECT_TRUE(holds(box.log_file())) << ::testing::PrintToString(files);
  EXPECT_TRUE(holds(protocol_log)) << ::testing::PrintToString(files);
  EXPECT_TRUE(holds(box.settings / "world.db")) << ::testing::PrintToString(files);
  EXPECT_TRUE(holds(box.settings / "korvalith.lock")) << ::testing::PrintToString(files);
  program.send_signal(SIGKILL);
  program.wait(10);
}

}  // namespace
}  // namespace korvalith::test
