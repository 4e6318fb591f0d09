#pragma once

#include <optional>
#include <string>

namespace korvalith::main {

// Quotes a text for a POSIX shell; a text of safe characters only stays as it is.
std::string shell_quote(const std::string& text);

// The usage text with version, edition and the default-location note filled in, the line
// breaks at both ends removed. `hidden` puts the options that the help screen never shows
// into the grammar.
std::string usage_text(const std::optional<std::string>& default_config_location, bool hidden);

// The text docopt prints for "--version".
std::string version_text();

}  // namespace korvalith::main
