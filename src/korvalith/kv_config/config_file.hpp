#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalith/util/errors.hpp"
#include "korvalith/world/runtime_config.hpp"

namespace korvalith::kv_config {

// The section whose keys are the runtime configuration's field names.
inline constexpr const char* SECTION = "korvalith";

enum class CfgErr {
  DOES_NOT_EXIST,
  NOT_A_FILE,
  PERMISSION_DENIED,
  READ_ERROR,
  SYNTAX_ERROR,
  UNKNOWN_SECTION,
  UNKNOWN_KEY,
  REPEATED_KEY,
  BAD_VALUE,
};

// A configuration file that cannot be used; the text is the message for the user and names the
// file and, where there is one, the line and the key.
class BadConfigError : public Error {
 public:
  BadConfigError(CfgErr cfg_err, const std::string& message) : Error(message), cfg_err(cfg_err) {}
  CfgErr cfg_err;
};

// Writes the sample configuration text to the default location (mode 0600) when no file is there
// yet, or when the file there is an unchanged earlier sample (its MD5 is one of `md5sums`) other
// than this one. Returns whether a copy was made and a message for the log; a copy that fails is
// reported in the message only.
std::pair<bool, std::string> copy_default_config(const std::optional<std::string>& default_location,
                                                 std::string_view sample_text,
                                                 const std::vector<std::string>& md5sums);

// The layer a configuration file gives: a value passes the checks and bounds the command line
// applies to the same setting, and every text must be UTF-8. Throws BadConfigError.
world::RuntimeConfig get_runtime_config_from_file(const std::string& path);

// Hex MD5 of a file's bytes; throws OsError when it cannot be read.
std::string file_md5(const std::filesystem::path& path);

}  // namespace korvalith::kv_config
