/*
 * Exercises open_in_browser with a shell script named xdg-open in a temporary folder that goes
 * first on PATH, so a real child process starts but no browser does. The script writes its
 * findings under a temporary name and then renames the file. The tests poll for the final name, so
 * they read only a finished report. PATH, signal settings and environment variables belong to the
 * whole test process, so the fixtures and test bodies put them back afterwards. The last test
 * leaves out the script to get a failed start.
 */
#include "korvalith/core/browser.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace korvalith::core {
namespace {

using test::TempFolder;

// Puts a stand-in xdg-open first on PATH; it writes each argument it got on a line of its own.
struct FakeOpener : ::testing::Test {
  TempFolder folder;
  // getenv gives null when PATH is unset, and a std::string must not be built from null.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  void SetUp() override {
    const auto script = folder / "xdg-open";
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // can refuse to run a file still open for writing. One printf per argument makes a URL split
    // in two show up as two lines.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (folder / "args").string() << ".tmp'\nmv '" << (folder / "args").string()
                          << ".tmp' '" << (folder / "args").string() << "'\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (folder.path().string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // The arguments the opener got, once it ran; empty when it did not run within `timeout`.
  std::string opened(double timeout = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream file(folder / "args");
      if (file) {
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

TEST_F(FakeOpener, HttpAndHttpsUrlsReachTheOpenerAsOneArgumentWithoutAShell) {
  // The second URL holds &, $( ) and ;, which a shell would act on instead of passing through.
  for (const std::string url :
       {"https://print.example/request/abc", "http://127.0.0.1:8080/request/x?a=1&b=$(touch%20y);z"}) {
    // A file left by the previous URL would satisfy opened() at once with the old answer.
    std::filesystem::remove(folder / "args");
    ASSERT_TRUE(open_in_browser(url)) << url;
    EXPECT_EQ(opened(), url + "\n");
  }
}

TEST_F(FakeOpener, OtherSchemesAndUrlsWithSpacesAreRefusedWithALogLine) {
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "-https://x",
                                "https://host/a b", "https://host/a\nb", ""}) {
    // A new capture for each URL, so that a warning about an earlier one cannot satisfy the check.
    test::LogCapture capture;
    EXPECT_FALSE(open_in_browser(url)) << url;
    EXPECT_TRUE(capture.contains("browser", logs::Level::warning, "Refused to open")) << url;
  }
  // Only time passing without a file shows that no opener ran, so this waits the full 0.3 s, once
  // for all the URLs.
  EXPECT_EQ(opened(0.3), "");
}

// A stand-in opener that reports what it was given: its descriptors with their targets, its
// blocked and ignored signals, and its environment.
struct ReportingOpener : ::testing::Test {
  TempFolder folder;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  void SetUp() override {
    const auto script = folder / "xdg-open";
    const std::string report = (folder / "report").string();
    // /proc/self here means ls and grep themselves. They inherit descriptors and signal state from
    // the shell, so they show what the shell was started with.
    std::ofstream(script)
        << "#!/bin/sh\n{ ls -l /proc/self/fd; grep -E '^Sig(Blk|Ign):' /proc/self/status; env; } > '"
        << report << ".tmp'\nmv '" << report << ".tmp' '" << report << "'\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (folder.path().string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  std::vector<std::string> report_lines(double timeout = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream file(folder / "report");
      if (file) {
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

// What this process holds open from descriptor 3 on, by target.
std::set<std::string> own_descriptor_targets() {
  // Targets are compared because a descriptor number says nothing about whose file it is: the
  // opener may use 3 for a file of its own.
  std::set<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::stoi(entry.path().filename().string()) < 3) continue;
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error) targets.insert(target.string());
  }
  return targets;
}

TEST_F(ReportingOpener, OpenerGetsNoDescriptorSignalStateOrCredentialOfOurs) {
  // As the client has it: files open that are not close-on-exec, SIGINT ignored, a signal
  // blocked in the calling thread, credentials in the environment.
  const auto marker = folder / "inherited-by-mistake.log";
  // Opened without O_CLOEXEC, so by default it would survive into the opener.
  const int leaked = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {
  }, old_int{};
  // An ignored signal stays ignored across exec, whereas a handler would be reset, so SIG_IGN is
  // the case worth testing.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  ::setenv("PRINT_CLIENT_EMAIL", "someone@example.com", 1);
  ::setenv("PRINT_CLIENT_PASSWORD", "hunter2", 1);
  ::setenv("KORVALITH_BROWSER_TEST", "kept", 1);
  // Taken after the marker is opened, so that the marker is in the set.
  const auto ours = own_descriptor_targets();

  // The result is kept and asserted only after the cleanup below, since a failing ASSERT leaves
  // the test at once.
  const bool started = open_in_browser("https://print.example/request/abc");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::unsetenv("PRINT_CLIENT_EMAIL");
  ::unsetenv("PRINT_CLIENT_PASSWORD");
  ::unsetenv("KORVALITH_BROWSER_TEST");
  ::close(leaked);
  ASSERT_TRUE(started);
  const auto lines = report_lines();
  ASSERT_FALSE(lines.empty());

  // Without the marker in the set, the descriptor check below could pass without testing anything.
  ASSERT_TRUE(ours.count(marker.string()));
  bool env_marker = false, sig_blk = false, sig_ign = false;
  for (const auto& line : lines) {
    // "lr-x------ 1 user user 64 ... 3 -> /path": a descriptor the opener holds; the standard
    // streams are meant to be shared.
    if (const auto arrow = line.find(" -> "); arrow != std::string::npos) {
      // The number is the word just before the arrow. In "00 3 -> /p" the arrow is at 4 and the
      // space before it at 2, so one character is taken from 3, giving "3".
      const std::string fd =
          line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
      const std::string target = line.substr(arrow + 4);
      if (std::stoi(fd) >= 3) {
        EXPECT_FALSE(ours.count(target)) << "the opener holds our " << target;
      }
    }
    // Skips the 7 characters of the label and the blanks after it, then reads hexadecimal. Signal
    // n is bit n-1, so a blocked SIGUSR1 (10) would show as 200.
    auto signal_set = [&line] {
      return std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
    };
    if (line.rfind("SigBlk:", 0) == 0) {
      sig_blk = true;
      EXPECT_EQ(signal_set(), 0u) << line;
    }
    if (line.rfind("SigIgn:", 0) == 0) {
      sig_ign = true;
      // glibc's spawn leaves its own two internal signals (32 and 33) ignored in every child.
      constexpr unsigned long long GLIBC_INTERNAL = (1ull << 31) | (1ull << 32);
      // Signals 32 and 33 are bits 31 and 32. With those masked out, a SIGINT still ignored would
      // leave 2.
      EXPECT_EQ(signal_set() & ~GLIBC_INTERNAL, 0u) << line;
    }
    // rfind from position 0 can match only at the start of the line, so this is a prefix test.
    EXPECT_NE(line.rfind("PRINT_CLIENT_PASSWORD=", 0), 0u) << line;
    EXPECT_NE(line.rfind("PRINT_CLIENT_EMAIL=", 0), 0u) << line;
    env_marker = env_marker || line == "KORVALITH_BROWSER_TEST=kept";
  }
  // Shows that both signal lines were present, as the checks in the loop are skipped when a line
  // is missing.
  EXPECT_TRUE(sig_blk && sig_ign);
  EXPECT_TRUE(env_marker) << "the rest of the environment reaches the opener";
}

TEST(Browser, MissingOpenerIsLoggedAndReported) {
  // As the only PATH entry, an empty folder also hides an xdg-open installed on the machine.
  TempFolder empty;
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  test::LogCapture capture;
  const bool started = open_in_browser("https://print.example/");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(started);
  EXPECT_TRUE(capture.contains("browser", logs::Level::error, "Unable to start xdg-open")) << capture.dump();
}

}  // namespace
}  // namespace korvalith::core
