/*
 * Collects facts about the machine, user, process and C++ runtime into a SystemInfo, and writes
 * them and the build constants to the log. get_system_info takes one uname result and fills the
 * fields from it, while the remaining lookups go through small helpers that may throw. A failed
 * lookup leaves its field unset instead of stopping the start, and the log functions show unset
 * fields with a placeholder. Text that comes from the system is converted to valid UTF-8 before it
 * is stored.
 */
#include "korvalith/main/system_info.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "korvalith/build/constants.hpp"
#include "korvalith/util/errors.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::main {

namespace {

struct utsname uname_or_throw() {
  struct utsname u {};
  if (uname(&u) != 0) throw OsError(errno, "uname failed");
  return u;
}

std::string login_name() {
  // The first variable that is set and not empty wins, so the environment takes precedence over
  // the password database. The fallback looks up the effective user, and when that has no name the
  // throw leaves username unset.
  for (const char* var : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  struct passwd* pw = getpwuid(geteuid());
  if (pw == nullptr || pw->pw_name == nullptr) throw Error("no login name for this user");
  return pw->pw_name;
}

// Distribution name, version and id from os-release.
Json linux_distribution() {
  // A key that occurs twice keeps its last value.
  std::map<std::string, std::string> fields;
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    // The second path is tried only when the first cannot be opened; the break below stops after
    // the first file that opens, even if it lacks some keys.
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      // Strips one pair of matching quotes: VERSION_ID="12" gives 12. The length test keeps a lone
      // quote character from being taken for both ends of a pair.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      fields[line.substr(0, eq)] = to_valid_utf8(value);
    }
    break;
  }
  // Indexing the map creates an empty string for a missing key, so the array has three entries
  // even when neither file could be opened.
  return Json::array({fields["NAME"], fields["VERSION_ID"], fields["VERSION_CODENAME"]});
}

std::string runtime_name() {
#if defined(_LIBCPP_VERSION)
  return "libc++";
#elif defined(__GLIBCXX__)
  return "libstdc++";
#elif defined(_MSC_VER)
  return "MSVC STL";
#else
  return "C++";
#endif
}

std::string runtime_version() {
#if defined(_LIBCPP_VERSION)
  // The macro packs three numbers into one: 170006 gives 170006 / 10000 = 17, 1700 % 100 = 0 and
  // 170006 % 100 = 6, so 17.0.6.
  return fmt::format("{}.{}.{}", _LIBCPP_VERSION / 10000, (_LIBCPP_VERSION / 100) % 100,
                     _LIBCPP_VERSION % 100);
#elif defined(__GNUC__)
  // These are the compiler's version macros, so beside the name libstdc++ the number shown is the
  // one the compiler reports.
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  // 1938 gives 19 and 38, so 19.38.0.
  return fmt::format("{}.{}.{}", _MSC_VER / 100, _MSC_VER % 100, 0);
#else
  // 201703 / 100 is 2017, so the text is 2017.0.0.
  return fmt::format("{}.0.0", __cplusplus / 100);
#endif
}

std::string executable_format() {
#if defined(_WIN32)
  return "WindowsPE";
#elif defined(__APPLE__)
  return "Mach-O";
#else
  return "ELF";
#endif
}

// Runs the lookup and assigns only if it returns, so a thrown Error leaves the field as it was.
// Exceptions of other types pass through to the caller.
template <class F>
void guarded(std::optional<std::string>& field, F&& lookup) {
  try {
    field = lookup();
  } catch (const Error&) {}
}

// A sequence shown the way its elements read: ('Debian GNU/Linux', '12', 'bookworm').
std::string sequence_text(const Json& value) {
  // The bare string form is for a top-level value only; strings inside an array are quoted by the
  // loop before they could get here.
  if (!value.is_array()) return value.is_string() ? value.get<std::string>() : value.dump();
  std::string out = "(";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) out += ", ";
    const Json& item = value[i];
    // Nested arrays recurse: ["a", ["", ""], "b"] reads ('a', ('', ''), 'b'). An empty array gives
    // ().
    out += item.is_string() ? "'" + item.get<std::string>() + "'" : sequence_text(item);
  }
  return out + ")";
}

}  // namespace

// A failed lookup becomes an empty name, so configure_multiprocessing has no exception to deal
// with.
std::string current_system_name() {
  try {
    return uname_or_throw().sysname;
  } catch (const Error&) {
    return "";
  }
}

// Gives UTC, whatever the local time zone. tm_year counts from 1900 and tm_mon from 0, hence the
// additions. A fraction of zero is left out: 0 seconds gives 1970-01-01 00:00:00, and with 5000
// microseconds .005000 is appended.
std::string format_client_started(long long seconds_since_epoch, int microseconds) {
  std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (microseconds != 0) text += fmt::format(".{:06}", microseconds);
  return text;
}

world::SystemInfo get_system_info() {
  world::SystemInfo info;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // Splits one microsecond count so both parts belong to the same instant: 1500000 gives 1 second
  // and 500000 microseconds.
  info.client_started = format_client_started(us / 1000000, static_cast<int>(us % 1000000));

  // One look at the system for all its fields; when it fails they all stay unset.
  std::optional<struct utsname> u;
  try {
    u = uname_or_throw();
  } catch (const Error&) {}
  // What the system names is not bound to be UTF-8; the world and the server messages need it.
  if (u) info.hostname = to_valid_utf8(u->nodename);
  guarded(info.username, [] { return to_valid_utf8(login_name()); });
  if (u && u->sysname[0] != '\0') info.system = to_valid_utf8(u->sysname);
  // An unset system equals neither name, so both branches are skipped when uname failed. The
  // Darwin branch relies on this when it reads u without a test of its own.
  if (info.system == "Linux") {
    try {
      info.system_version = linux_distribution();
    } catch (const Error&) {}
  } else if (info.system == "Darwin") {
    info.system_version =
        Json::array({to_valid_utf8(u->release), Json::array({"", "", ""}), to_valid_utf8(u->machine)});
  }
  if (u) {
    info.platform = to_valid_utf8(fmt::format("{}-{}-{}", u->sysname, u->release, u->version));
    info.machine = to_valid_utf8(u->machine);
  }
  // The python_ fields receive the name and version of the C++ standard library or compiler, which
  // log_system_info prints on its PYTHON line.
  guarded(info.python_implementation, [] { return runtime_name(); });
  guarded(info.python_version, [] { return runtime_version(); });
  // With 8-byte pointers on an ELF platform this gives 64bitELF. It describes this program's
  // build, so a 32-bit build on a 64-bit machine still says 32bit.
  guarded(info.platform_architecture,
          [] { return fmt::format("{}bit{}", sizeof(void*) * 8, executable_format()); });
  info.pid = static_cast<std::int64_t>(getpid());
  return info;
}

void log_build_configuration(logs::Logger& logger) {
  // The finished text is passed as an argument to %s, so a percent sign in a build constant is not
  // read as a format directive.
  logger.info("%s", fmt::format("BUILD CONFIGURATION version:{} edition:{} develop:{} info:{}",
                                build::version, build::edition, bool_text(build::develop), build::info));
}

void log_system_info(logs::Logger& logger, const world::SystemInfo& system_info) {
  logger.info("PYTHON  : %s", text_or_none(system_info.python_version));
  logger.info("SYSTEM  : %s", text_or_none(system_info.system));
  logger.info("MACHINE : %s", text_or_none(system_info.machine));
  logger.info("VERSION : %s",
              system_info.system_version ? sequence_text(*system_info.system_version) : NONE_TEXT);
  std::error_code ec;
  // The error_code form does not throw when the current folder cannot be found, for example after
  // it was deleted; the placeholder is logged instead.
  std::string cwd = std::filesystem::current_path(ec).string();
  logger.info("user, hostname, cwd : %s, %s, %s", text_or_none(system_info.username),
              text_or_none(system_info.hostname), ec ? std::string(NONE_TEXT) : cwd);
}

}  // namespace korvalith::main
