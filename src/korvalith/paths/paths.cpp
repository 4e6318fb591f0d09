#include "korvalith/paths/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace korvalith::paths {

namespace {

[[noreturn]] void throw_os_error(int error_number, const std::filesystem::path& path) {
  const std::string text = std::string(std::strerror(error_number)) + ": '" + path.string() + "'";
  if (error_number == EACCES || error_number == EPERM) throw PermissionError(error_number, text);
  if (error_number == ENOENT) throw NotFoundError(error_number, text);
  throw OsError(error_number, text);
}

// Creates `path` and its missing parents with mode 0700.
void make_dirs(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
      if (errno != ENOENT) throw_os_error(errno, parent);
      make_dirs(parent);
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno, path);
}

// The folder must exist as a folder this process may list, enter and write.
void check_usable_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR, path);
  if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) throw_os_error(errno, path);
}

}  // namespace

std::filesystem::path get_base_dir(const std::string& folder, bool create) {
  const std::filesystem::path path(folder);
  if (!path.is_absolute()) throw PathNotAbsoluteError(folder);
  const std::filesystem::path normal = path.lexically_normal();
  struct stat st {};
  const bool missing = ::stat(normal.c_str(), &st) != 0;
  if (missing) {
    const int error_number = errno;
    if (error_number != ENOENT) throw_os_error(error_number, normal);
    // A link to nowhere can be neither used nor created in its place, whatever the option says.
    if (::lstat(normal.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::read_symlink(normal, ec);
      throw OsError(ENOENT, "Settings dir \"" + folder + "\" is a symbolic link to \"" + target.string() +
                                "\", which does not exist; create that folder or point the link elsewhere.");
    }
    // The message of a missing folder is the folder itself: start-up puts it in its own text.
    if (!create) throw NotFoundError(ENOENT, folder);
  }
  // Once creating was asked for, a missing part is no longer advice to create: an error of its own.
  try {
    if (missing) make_dirs(normal);
    check_usable_dir(normal);
  } catch (const NotFoundError& error) {
    if (!create) throw NotFoundError(ENOENT, folder);
    throw OsError(error.error_number(),
                  "Settings dir \"" + folder + "\" could not be created: " + error.what());
  }
  return normal;
}

Paths::Paths(std::filesystem::path base_dir, std::filesystem::path resources_dir)
    : base_dir_(std::move(base_dir)),
      resources_dir_(std::move(resources_dir)),
      logs_dir_(base_dir_ / "logs") {
  struct stat st {};
  if (::stat(logs_dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_os_error(errno, logs_dir_);
    if (::mkdir(logs_dir_.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno, logs_dir_);
  }
  check_usable_dir(logs_dir_);
}

}  // namespace korvalith::paths
