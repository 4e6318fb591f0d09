#pragma once

#include <filesystem>
#include <string>

namespace korvalith::log_sender {

// A tar.gz of the folder `logs_dir`: its regular files, recursively, named relative to the
// folder's parent ("logs/korvalith.log"), in name order. Symbolic links inside the folder are
// left out, never followed. Throws OsError when the folder or
// a file cannot be read, RuntimeError when the archive cannot be made.
std::string make_logs_archive(const std::filesystem::path& logs_dir);

}  // namespace korvalith::log_sender
