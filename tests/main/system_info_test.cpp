// The system information record and the build and system lines that open every log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "korvalith/build/constants.hpp"
#include "korvalith/main/main.hpp"
#include "korvalith/main/system_info.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace korvalith::main {
namespace {

namespace fs = std::filesystem;

// Whether `text` has the shape of `form`: '9' stands for a digit, anything else for itself.
bool has_form(const std::string& text, const std::string& form) {
  // Equal lengths come first: they keep form[i] in range for each i and refuse any text that
  // merely starts with the right shape.
  if (text.size() != form.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The conditional picks the test for this position: a digit where the form has '9', the very
    // same character elsewhere. The cast is needed because isdigit is undefined for negative
    // values, which a signed char gives from 0x80 up.
    if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i])
      return false;
  }
  return true;
}

// Accepts three groups of digits joined by two dots. Each dot needs a digit before it, and so does
// the end: "12.2.0" passes, "12..0" fails at its second dot, "12.2." at the end and "12.2" on the
// number of dots.
bool is_version_triple(const std::string& text) {
  int dots = 0;
  bool digit_before = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit_before) return false;
      ++dots;
      digit_before = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digit_before = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digit_before;
}

// The time is given in UTC. With zero microseconds the fraction is left out, otherwise it is
// padded to six digits, so 5 becomes ".000005". The last case falls on the leap day of 2000, which
// a calendar that treats every century year as a common year would miss.
TEST(SystemInfo, StartTimeForm) {
  struct Case {
    long long seconds;
    int micro;
    std::string text;
  };
  for (const Case& c :
       {Case{0, 0, "1970-01-01 00:00:00"}, Case{0, 5, "1970-01-01 00:00:00.000005"},
        Case{1767139200, 123456, "2025-12-31 00:00:00.123456"}, Case{951825599, 0, "2000-02-29 11:59:59"}})
    EXPECT_EQ(format_client_started(c.seconds, c.micro), c.text);
}

TEST(SystemInfo, GathersTheFactsOfThisProcess) {
  world::SystemInfo info = get_system_info();
  EXPECT_EQ(info.pid, getpid());
  EXPECT_EQ(info.system, "Linux");
  // Fatal, because the optional is dereferenced in the next two checks.
  ASSERT_TRUE(info.system_version);
  EXPECT_TRUE(info.system_version->is_array());
  EXPECT_EQ(info.system_version->size(), 3u);
  EXPECT_TRUE(info.hostname && !info.hostname->empty());
  EXPECT_TRUE(info.platform && info.platform->rfind("Linux-", 0) == 0);
  EXPECT_TRUE(info.machine && !info.machine->empty());
  EXPECT_TRUE(info.python_implementation && !info.python_implementation->empty());
  ASSERT_TRUE(info.python_version);
  EXPECT_TRUE(is_version_triple(*info.python_version)) << *info.python_version;
  // The pointer size in bits, so a 64-bit build must report "64bitELF".
  EXPECT_EQ(info.platform_architecture, std::to_string(sizeof(void*) * 8) + "bitELF");
  // Both forms are possible, since the fraction disappears when the clock happens to read exactly
  // zero microseconds.
  EXPECT_TRUE(has_form(info.client_started, "9999-99-99 99:99:99") ||
              has_form(info.client_started, "9999-99-99 99:99:99.999999"))
      << info.client_started;
}

// The user name comes from the environment first; bytes that are not UTF-8 cannot enter the
// world or a server message as they are.
TEST(SystemInfo, UserNameThatIsNotUtf8IsMadeValid) {
  const char* old = std::getenv("LOGNAME");
  // Copied before the change, because setenv may invalidate the pointer that getenv returned.
  // After that, old serves only to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("LOGNAME", "m\xfcller", 1);
  const auto info = get_system_info();
  // The environment belongs to the whole process, so it is restored before the check, whatever the
  // result. A variable that was not set is removed again and not left behind as empty.
  if (old)
    ::setenv("LOGNAME", saved.c_str(), 1);
  else
    ::unsetenv("LOGNAME");
  // The lone byte 0xFC cannot begin a UTF-8 sequence. It is replaced by U+FFFD, whose encoding is
  // EF BF BD, and the letters around it are kept.
  EXPECT_EQ(info.username, "m\xef\xbf\xbdller");
}

TEST(SystemInfo, LogLines) {
  test::LogCapture logs;
  auto logger = logs::logger("main");
  log_build_configuration(*logger);
  EXPECT_TRUE(logs.contains("main", logs::Level::info,
                            "BUILD CONFIGURATION version:" + build::version + " edition:" + build::edition +
                                " develop:" + (build::develop ? "True" : "False") + " info:" + build::info));

  // Only three facts are filled in; the others must come out as None in the lines below.
  world::SystemInfo info;
  info.username = "me";
  info.python_version = "12.2.0";
  info.system_version = Json::array({"Debian GNU/Linux", "12", "bookworm"});
  test::TempDir dir;
  const fs::path before = fs::current_path();
  // The logged line contains the current directory, so the test moves to a known one and moves
  // back before dir goes out of scope.
  fs::current_path(dir.path());
  log_system_info(*logger, info);
  fs::current_path(before);
  std::vector<std::string> texts;
  for (const auto& line : logs.lines("main")) texts.push_back(line.text);
  // The build line logged above and the five system lines make at least six, which also keeps
  // end() - 5 inside the vector.
  ASSERT_GE(texts.size(), 6u);
  std::vector<std::string> last(texts.end() - 5, texts.end());
  EXPECT_EQ(last, (std::vector<std::string>{
                      "PYTHON  : 12.2.0",
                      "SYSTEM  : None",
                      "MACHINE : None",
                      "VERSION : ('Debian GNU/Linux', '12', 'bookworm')",
                      "user, hostname, cwd : me, None, " + dir.path().string(),
                  }));
}

TEST(StartUpEntry, LauncherFlagAlreadySetEndsBeforeAnythingIsTouched) {
  test::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto flag = std::make_shared<SignalFlag>();
  flag->set();
  ::testing::internal::CaptureStdout();
  // The current directory and the configuration path both lie in the temporary folder, so anything
  // written relative to either would make the final emptiness check fail. The flag was set by
  // hand; no signal is raised.
  int status = main::main(flag, {"--headless"}, (dir.path() / "home" / "k.conf").string());
  std::string out = ::testing::internal::GetCapturedStdout();
  fs::current_path(before);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "SIGINT received before application start. This has not been logged.\n");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no resources folder, no sample copy";
}

// The defaults read with standard output on `fd` (put back afterwards).
world::RuntimeConfig defaults_with_stdout(int fd) {
  // Text still in the buffer has to go out first, or it would be written later to whatever
  // descriptor is then in place.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // Read between the two dup2 calls, while descriptor 1 refers to fd. Afterwards the saved copy is
  // put back, and the test's own output continues where it was.
  world::RuntimeConfig defaults = application_default_config();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return defaults;
}

// Ctrl-C ends the application by default only when its output goes to a terminal.
TEST(StartUpEntry, DefaultsFollowTheTerminal) {
  // Opens the master of a pseudo-terminal, so the test needs no real terminal. O_NOCTTY keeps it
  // from becoming the controlling terminal of the test process. grantpt and unlockpt must both
  // succeed before the other side can be opened.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int terminal_side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal_side, 0) << std::strerror(errno);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);

  EXPECT_EQ(defaults_with_stdout(terminal_side).shutdown_on_sigint, std::optional<bool>(true));
  EXPECT_EQ(defaults_with_stdout(pipe_ends[1]).shutdown_on_sigint, std::optional<bool>(false));
  for (int fd : {terminal_side, terminal, pipe_ends[0], pipe_ends[1]}) ::close(fd);

  // shutdown_on_sigint is left out here because it depends on where the test's own output goes.
  const world::RuntimeConfig defaults = application_default_config();
  EXPECT_EQ(defaults.web_interface_port, 8888);
  EXPECT_EQ(defaults.startup_mutex, true);
  EXPECT_EQ(defaults.ntp_check, true);
  EXPECT_FALSE(defaults.send_crash_report);
  EXPECT_FALSE(defaults.base_dir);
}

}  // namespace
}  // namespace korvalith::main
