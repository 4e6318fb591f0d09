#pragma once

#include <string>
#include <string_view>

namespace korvalith {

// Text from a peer as a log or user-interface line may show it: control characters (C0 but the
// tab, DEL, C1) as \n, \r or \xNN, and bytes that are not UTF-8 as \xNN; everything else, the
// backslash included, as it is. A NUL byte shows as \x00 and does not end the text.
std::string escape_controls(std::string_view text);

}  // namespace korvalith
