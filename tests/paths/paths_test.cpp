#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "korvalith/paths/paths.hpp"
#include "support/temp_folder.hpp"

using namespace korvalith;
namespace fs = std::filesystem;

namespace {

using TempDir = korvalith::test::TempFolder;

void write_file(const fs::path& path) { std::ofstream(path) << "x"; }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace

TEST(GetBaseDir, GivesAnExistingFolder) {
  TempDir tmp;
  EXPECT_EQ(paths::get_base_dir(tmp.path().string(), false), tmp.path());
  EXPECT_EQ(paths::get_base_dir(tmp.path().string() + "/./", false), tmp.path() / "");
}

TEST(GetBaseDir, CreatesTheFolderAndItsParentsPrivateOnRequest) {
  TempDir tmp;
  const fs::path wanted = tmp.path() / "a" / "b" / "settings";
  EXPECT_EQ(paths::get_base_dir(wanted.string(), true), wanted);
  for (const fs::path& p : {tmp.path() / "a", tmp.path() / "a" / "b", wanted}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

TEST(GetBaseDir, RefusesARelativePath) {
  for (const char* folder : {"settings", "./settings", "../settings", ""}) {
    try {
      paths::get_base_dir(folder, true);
      ADD_FAILURE() << "accepted " << folder;
    } catch (const paths::PathNotAbsoluteError& error) {
      EXPECT_EQ(std::string(error.what()), folder);
    }
  }
  EXPECT_FALSE(fs::exists("settings"));
}

TEST(GetBaseDir, MissingFolderWithoutCreateIsNotFoundNamingTheFolder) {
  TempDir tmp;
  const std::string folder = (tmp.path() / "missing").string();
  try {
    paths::get_base_dir(folder, false);
    FAIL() << "accepted a missing folder";
  } catch (const NotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), folder);
  }
  EXPECT_FALSE(fs::exists(folder));
}

// A file where a folder is expected fails even for root, as a plain operating-system error.
TEST(GetBaseDir, AFileWhereAFolderIsExpectedIsAnOsError) {
  TempDir tmp;
  write_file(tmp.path() / "file");
  struct Case {
    fs::path folder;
    bool create;
  };
  const Case cases[] = {
      {tmp.path() / "file", false},
      {tmp.path() / "file", true},
      {tmp.path() / "file" / "settings", false},
      {tmp.path() / "file" / "settings", true},
  };
  for (const auto& c : cases) {
    try {
      paths::get_base_dir(c.folder.string(), c.create);
      ADD_FAILURE() << "accepted " << c.folder;
    } catch (const PermissionError&) {
      ADD_FAILURE() << "permission error for " << c.folder;
    } catch (const NotFoundError&) {
      ADD_FAILURE() << "not-found error for " << c.folder;
    } catch (const OsError& error) {
      EXPECT_EQ(error.error_number(), ENOTDIR) << c.folder;
      EXPECT_NE(std::string(error.what()).find(tmp.path().string()), std::string::npos);
    }
  }
}

// The unprivileged half of the permission test: run by the test below as user nobody.
TEST(GetBaseDirUnprivileged, DISABLED_RefusesFoldersItCannotUse) {
  const char* root = std::getenv("KORVALITH_PATHS_TEST_ROOT");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(::geteuid(), 0u);
  const fs::path base(root);
  EXPECT_THROW(paths::get_base_dir((base / "locked").string(), false), PermissionError);
  EXPECT_THROW(paths::get_base_dir((base / "new").string(), true), PermissionError);
  EXPECT_THROW(paths::get_base_dir((base / "locked" / "inner").string(), true), PermissionError);
  EXPECT_THROW(paths::Paths((base / "readonly"), base), PermissionError);
}

TEST(GetBaseDir, FolderWithoutAccessIsAPermissionError) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(tmp.path() / "locked");
  fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
  fs::create_directory(tmp.path() / "readonly");
  fs::permissions(tmp.path() / "readonly",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  if (::geteuid() != 0) {
    // Not root: the owner's own modes are enough to deny.
    fs::permissions(tmp.path() / "locked", fs::perms::none);
    fs::permissions(tmp.path() / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(paths::get_base_dir((tmp.path() / "locked").string(), false), PermissionError);
    EXPECT_THROW(paths::get_base_dir((tmp.path() / "new").string(), true), PermissionError);
    EXPECT_THROW(paths::Paths(tmp.path() / "readonly", tmp.path()), PermissionError);
    fs::permissions(tmp.path(), fs::perms::owner_all);
    return;
  }
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";

  // Root passes every mode check, so the subject runs as nobody.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "KORVALITH_PATHS_TEST_ROOT='" + tmp.path().string() +
                              "' /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups '" + self +
                              "' --gtest_also_run_disabled_tests "
                              "--gtest_filter=GetBaseDirUnprivileged.* 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(tmp.path() / "new"));
}

TEST(PathsFolders, CreatesThePrivateLogsFolder) {
  TempDir tmp;
  const paths::Paths p(tmp.path(), tmp.path() / "resources");
  EXPECT_EQ(p.logs_dir(), tmp.path() / "logs");
  EXPECT_TRUE(fs::is_directory(p.logs_dir()));
  EXPECT_EQ(mode_of(p.logs_dir()), 0700u);
  EXPECT_EQ(p.resources_dir(), tmp.path() / "resources");
  // A second start finds the folder in place.
  EXPECT_NO_THROW(paths::Paths(tmp.path(), tmp.path()));
}

TEST(PathsFolders, AFileInPlaceOfTheLogsFolderIsAnOsError) {
  TempDir tmp;
  write_file(tmp.path() / "logs");
  try {
    paths::Paths(tmp.path(), tmp.path());
    FAIL() << "accepted a file as the logs folder";
  } catch (const OsError& error) {
    EXPECT_EQ(error.error_number(), ENOTDIR);
  }
}
