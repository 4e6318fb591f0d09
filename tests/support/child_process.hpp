#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace korvalith::test {

// The korvalith program (or another binary) run as a child process with its output captured.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // set on top of the test's environment
    std::vector<std::string> unset_env;
    std::filesystem::path cwd;
  };

  ChildProcess(const std::filesystem::path& program, Options options);
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output holds `text`; false on time-out or when the child ended first.
  bool wait_for_output(const std::string& text, double timeout_seconds);
  void send_signal(int sig);
  // The exit status (or 128 + signal number); unset on time-out.
  std::optional<int> wait(double timeout_seconds);

  std::string out();
  std::string err();
  int pid() const { return pid_; }

 private:
  void reader(int fd, std::string* buffer);

  int pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  int open_pipes_ = 2;
  std::thread out_thread_, err_thread_;
};

// Runs to the end and returns (status, stdout).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run_program(const std::filesystem::path& program, ChildProcess::Options options,
                      double timeout_seconds = 20);

// build/bin/korvalith of this build.
std::filesystem::path korvalith_program();

// The program tests' name for the shared temp folder.
using TempDir = TempFolder;

// The stdout lines that look like user-interface lines ("[MEMBER] text").
std::vector<std::string> ui_lines(const std::string& out);

}  // namespace korvalith::test
