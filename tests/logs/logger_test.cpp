/*
 * Checks log lines in two ways: in memory through LogCapture, and on disk through configure(),
 * flush() and a read of korvalith.log. The Logger tests create the capture before they log, since
 * it is what the lines are looked up in afterwards. The Configure tests cover the level written to
 * the file and the kind of error raised for a folder that cannot be used, which for root needs a
 * child process with fewer rights.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "korvalith/logs/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using korvalith::logs::Level;
using korvalith::test::LogCapture;
using korvalith::test::TempFolder;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Logger, FormatsPrintfStyleAndKeepsTextWithoutArguments) {
  struct Case {
    std::string expected;
    std::function<void(korvalith::logs::Logger&)> call;
  };
  // Without arguments the text is not treated as a format, so "100% sure" stays as it is. A format
  // that does not fit its argument must not throw out of the log call: it gives a line that quotes
  // the bad format.
  const std::vector<Case> cases = {
      {"C-abc writing thread started",
       [](auto& l) { l.info("C-%s writing thread started", std::string("abc")); }},
      {"connecting duration 12ms", [](auto& l) { l.debug("connecting duration %dms", 12); }},
      {"heartbeat enabled with 3s interval",
       [](auto& l) { l.warning("heartbeat enabled with %ss interval", 3); }},
      {"T+0.500", [](auto& l) { l.error("T+%.3f", 0.5); }},
      {"100% sure", [](auto& l) { l.info("100% sure"); }},
      {"bad log format \"%d\"", [](auto& l) { l.info("%d", std::string("text")); }},
  };
  LogCapture capture;
  auto logger = korvalith::logs::logger("format");
  for (const auto& c : cases) {
    // Drops the lines of earlier cases, so only this call can supply the expected text.
    capture.clear();
    c.call(*logger);
    ASSERT_TRUE(capture.contains(c.expected)) << c.expected << "\n" << capture.dump();
  }
}

TEST(Logger, SameNameGivesTheSameLoggerAndLevelsAreKept) {
  LogCapture capture;
  auto logger = korvalith::logs::logger("levels");
  EXPECT_EQ(logger, korvalith::logs::logger("levels"));
  EXPECT_EQ(logger->name(), "levels");
  logger->debug("d");
  logger->info("i");
  logger->warning("w");
  logger->error("e");
  auto lines = capture.lines("levels");
  // Must stop the test on a mismatch, because the lines are then read by index.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, Level::debug);
  EXPECT_EQ(lines[1].level, Level::info);
  EXPECT_EQ(lines[2].level, Level::warning);
  EXPECT_EQ(lines[3].level, Level::error);
}

TEST(Logger, ExceptionAddsTheTypeAndMessageOfTheFailureBeingHandled) {
  LogCapture capture;
  auto logger = korvalith::logs::logger("exc");
  try {
    throw korvalith::PermissionError(13, "no entry");
  } catch (...) {
    // Called inside the handler, where the exception is still the current one. Its type and
    // message follow the formatted text on a new line; the error number 13 is not part of it.
    logger->exception("Protocol logwriter; %s", std::string("file"));
  }
  // The handler has ended and no exception is current, so the line holds just its own text.
  logger->exception("outside a handler");
  auto lines = capture.lines("exc");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::error);
  EXPECT_EQ(lines[0].text, "Protocol logwriter; file\nPermissionError: no entry");
  EXPECT_EQ(lines[1].text, "outside a handler");
}

TEST(Logger, CaptureEndsWithItsLifeAndWaitsForLinesFromOtherThreads) {
  auto logger = korvalith::logs::logger("lifetime");
  // Held in an optional so that reset() can end the capture in the middle of the test.
  std::optional<LogCapture> capture(std::in_place);
  std::thread writer([logger] {
    // The pause makes it likely that wait_for() is already waiting when the line arrives, and not
    // just finding one that is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    logger->info("from a thread %d", 7);
  });
  // EXPECT and not ASSERT: returning early would destroy a thread that has not been joined, which
  // ends the process.
  EXPECT_TRUE(capture->wait_for("from a thread 7", 5.0));
  writer.join();
  EXPECT_FALSE(capture->wait_for("never logged", 0.05));
  capture.reset();
  LogCapture later;
  EXPECT_FALSE(later.contains("from a thread 7"));
}

TEST(Configure, WritesTheRotatingFileAtInfoOrAtDebugWithLogAll) {
  for (bool log_all : {false, true}) {
    TempFolder folder;
    auto dir = folder / "logs";  // created by configure
    korvalith::logs::configure(dir, log_all);
    auto logger = korvalith::logs::logger("configured");
    logger->debug("debug line %d", 1);
    logger->info("info line %d", 2);
    // Needed before reading, or lines that are still buffered could be missing from the file.
    korvalith::logs::flush();
    auto text = read_file(dir / "korvalith.log");
    EXPECT_NE(text.find("info line 2"), std::string::npos) << text;
    EXPECT_NE(text.find("[configured]"), std::string::npos) << text;
    // Covers both rounds in one comparison: the debug line has to be absent when log_all is false
    // and present when it is true.
    EXPECT_EQ(text.find("debug line 1") != std::string::npos, log_all) << text;
  }
}

TEST(Configure, FileWhereTheFolderShouldBeIsAnOsErrorButNotAPermissionError) {
  TempFolder folder;
  const auto& dir = folder.path();
  std::ofstream(dir / "logs") << "a file";
  try {
    korvalith::logs::configure(dir / "logs", false);
    FAIL() << "no error";
  } catch (const korvalith::PermissionError&) {
    FAIL() << "reported as a permission error";
  } catch (const korvalith::OsError& error) {
    EXPECT_NE(error.error_number(), 0);
  }
}

// Both with no log file yet and with a log file the user may still write: rotation needs the folder.
TEST(Configure, UnwritableFolderIsAPermissionError) {
  for (bool with_writable_file : {false, true}) {
    SCOPED_TRACE(with_writable_file ? "writable log file inside" : "empty folder");
    TempFolder folder;
    const auto& dir = folder.path();
    auto logs = dir / "logs";
    fs::create_directories(logs);
    if (with_writable_file) {
      std::ofstream(logs / "korvalith.log") << "earlier run\n";
      ::chmod((logs / "korvalith.log").c_str(), 0666);
    }
    if (::geteuid() != 0) {
      fs::permissions(logs, fs::perms::owner_read | fs::perms::owner_exec);
      EXPECT_THROW(korvalith::logs::configure(logs, false), korvalith::PermissionError);
      // Gives the rights back so that the temporary folder can be removed. EXPECT_THROW does not
      // leave the test on failure, so this line is reached either way.
      fs::permissions(logs, fs::perms::owner_all);
      continue;
    }
    // Root writes anywhere: the subject runs as nobody in a child process.
    ::chmod(logs.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    // Giving up root cannot be undone, so it happens in a child that reports through its exit
    // code: 11 for the expected PermissionError, 0 for no error, 12 for another error and 3 when
    // the switch of user failed. The 0755 modes let that user enter the folders but not write in
    // them.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      passwd* nobody = ::getpwnam("nobody");
      group* nogroup = ::getgrnam("nogroup");
      // The order matters: groups are changed while the process is still root, as setuid() takes
      // away the right to do so. Each exit of the child goes through _exit(), which skips
      // destructors and keeps it from running on into the remaining tests.
      if (nobody == nullptr || ::setgroups(0, nullptr) != 0 ||
          ::setgid(nogroup != nullptr ? nogroup->gr_gid : nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0)
        ::_exit(3);
      try {
        korvalith::logs::configure(logs, false);
        ::_exit(0);
      } catch (const korvalith::PermissionError&) {
        ::_exit(11);
      } catch (...) {
        ::_exit(12);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code is only meaningful for a child that exited normally, not for one ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 11);
  }
}

}  // namespace
