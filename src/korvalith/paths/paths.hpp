#pragma once

#include <filesystem>
#include <string>

#include "korvalith/util/errors.hpp"

namespace korvalith::paths {

// The settings folder was given as a relative path; the text is the folder as given.
class PathNotAbsoluteError : public Error {
 public:
  using Error::Error;
};

// The settings folder `folder`, created (mode 0700, with missing parents) when `create` is set.
// Throws PathNotAbsoluteError for a relative path, NotFoundError (text: the folder) when it is
// missing and not to be created, PermissionError when it cannot be created, entered or written,
// and OsError for anything else (a file where the folder should be, a symbolic link to nowhere,
// a folder that could not be created); those texts name the folder.
std::filesystem::path get_base_dir(const std::string& folder, bool create);

// Injection key of the logs folder.
struct LogsDir {
  std::filesystem::path path;

  friend bool operator==(const LogsDir&, const LogsDir&) = default;
};

// The application's folders. The logs folder is created (0700) when missing; failures throw
// OsError (or PermissionError).
class Paths {
 public:
  Paths(std::filesystem::path base_dir, std::filesystem::path resources_dir);

  const std::filesystem::path& base_dir() const noexcept { return base_dir_; }
  const std::filesystem::path& resources_dir() const noexcept { return resources_dir_; }
  const std::filesystem::path& logs_dir() const noexcept { return logs_dir_; }

 private:
  std::filesystem::path base_dir_;
  std::filesystem::path resources_dir_;
  std::filesystem::path logs_dir_;
};

}  // namespace korvalith::paths
