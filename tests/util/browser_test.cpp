/*
 * Tests open_in_browser() against a shell script that takes the place of xdg-open on PATH. The
 * script leaves its arguments in a file, and opened() polls for that file because the opener runs
 * in a process of its own. Refusals and a missing opener are checked through the captured log.
 */
#include "korvalith/util/browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace korvalith::util {
namespace {

using testing::TempFolder;

// Puts a stand-in xdg-open first on PATH; it writes each argument it got on a line of its own.
struct FakeOpener : ::testing::Test {
  TempFolder folder;
  // getenv() gives null for an unset variable, which a std::string must not be built from.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  void SetUp() override {
    const auto script = folder / "xdg-open";
    // The script writes to a temporary name and then renames it, so opened() cannot read a
    // half-written list.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (folder / "args").string()
                          << ".tmp'\nmv '" << (folder / "args").string() << ".tmp' '" << (folder / "args").string() << "'\n";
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
  // The second URL holds characters a shell would act on: & and ; would split it and $(...) would
  // run a command.
  for (const std::string url : {"https://print.example/request/abc", "http://127.0.0.1:8080/request/x?a=1&b=$(touch%20y);z"}) {
    // Without this, opened() would return the arguments left by the previous URL.
    std::filesystem::remove(folder / "args");
    ASSERT_TRUE(open_in_browser(url)) << url;
    EXPECT_EQ(opened(), url + "\n");
  }
}

TEST_F(FakeOpener, OtherSchemesAndUrlsWithSpacesAreRefusedWithALogLine) {
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "-https://x",
                                "https://host/a b", "https://host/a\nb", ""}) {
    testing::LogCapture capture;
    EXPECT_FALSE(open_in_browser(url)) << url;
    EXPECT_TRUE(capture.contains("browser", logs::Level::warning, "Refused to open")) << url;
  }
  // The whole timeout passes when nothing is opened, so it is kept short here.
  EXPECT_EQ(opened(0.3), "");
}

TEST(Browser, MissingOpenerIsLoggedAndReported) {
  TempFolder empty;
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  testing::LogCapture capture;
  // PATH is put back before the checks, so it is restored whatever they find.
  const bool started = open_in_browser("https://print.example/");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(started);
  EXPECT_TRUE(capture.contains("browser", logs::Level::error, "Unable to start xdg-open")) << capture.dump();
}

}  // namespace
}  // namespace korvalith::util
